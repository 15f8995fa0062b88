// Returns 3: the status must reach the caller of the semihosting host.
int main()
{
    return 3;
}
