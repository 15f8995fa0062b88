/* Calls the windows of between_calls.S once and ends: it reads no input. */
extern void windows(void);

int main(void)
{
    windows();
    return 0;
}
