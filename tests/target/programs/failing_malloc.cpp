// An allocator with no memory to give, linked in place of the library's
// malloc. The library's own buffers come from _malloc_r and still work.
#include <stddef.h>

extern "C" void *malloc(size_t)
{
    return 0;
}
