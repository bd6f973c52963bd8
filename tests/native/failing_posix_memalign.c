/* Preloaded into a child interpreter: posix_memalign fails with ENOMEM while
 * the environment holds CORLUNE_FAIL_POSIX_MEMALIGN, and is the C library's
 * otherwise. The shards of a ShardedCounter are its only callers there, so
 * the child can make every new shard fail and see where the adds go. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

int posix_memalign(void **out, size_t alignment, size_t size) {
    static int (*real)(void **, size_t, size_t);
    if (getenv("CORLUNE_FAIL_POSIX_MEMALIGN") != NULL) return ENOMEM;
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "posix_memalign");
    return real(out, alignment, size);
}
