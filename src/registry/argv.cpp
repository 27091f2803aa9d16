// Action arguments: splitting the operator's argument text into a vector in
// place, and copying a vector into one registry-owned block (the pointer
// array followed by the texts) that a request keeps until it is released.
#include "registry/registry.h"
#include "platform/debug.h"

#include <cstring>

using namespace ruved::detail;

extern "C" {

// Tokens are separated by single blanks; an empty token (leading, doubled or
// trailing blank) stops the split with TP_ERR_ARGS, keeping the tokens found.
RUVED_API int32_t tp_argvbuf_to_argv(int32_t *argcp, char **argv, int32_t maxargv, char *input) {
    if (argcp == nullptr || argv == nullptr || maxargv <= 0 || input == nullptr) {
        TP_ASSERT_FAILED("argcp && argv && maxargv && input");
        if (argcp != nullptr) *argcp = 0;
        return TP_ERR_ARGS;
    }
    *argcp = 0;
    for (int32_t i = 0; i < maxargv; ++i) argv[i] = nullptr;
    if (*input == '\0') return 0;
    char *p = input;
    for (;;) {
        if (*p == ' ' || *p == '\0') return TP_ERR_ARGS;
        argv[(*argcp)++] = p;
        char *blank = std::strchr(p, ' ');
        if (blank == nullptr) break;
        *blank = '\0';
        p = blank + 1;
        if (*argcp == maxargv) break;
    }
    return *argcp == maxargv ? TP_ERR_ARGFULL : 0;
}

RUVED_API uint32_t tp_alloc_argv(int32_t argc, char **argv, char ***pmyargv) {
    TP_ASSERT_OR_RETURN(pmyargv != nullptr, 0, "pmyargv");
    *pmyargv = nullptr;
    if (argc <= 0) return 0;
    TP_ASSERT_OR_RETURN(argv != nullptr, 0, "argv");
    const size_t arraysize = (static_cast<size_t>(argc) + 1) * sizeof(char *);
    size_t bufsize = 0;
    for (int32_t i = 0; i < argc; ++i) {
        TP_ASSERT_OR_RETURN(argv[i] != nullptr, 0, "argv[i]");
        bufsize += std::strlen(argv[i]) + 1;
    }
    const size_t total = arraysize + bufsize;
    char **myargv =
        total <= UINT32_MAX
            ? static_cast<char **>(tp_malloc(static_cast<uint32_t>(total), TP_MKIND_ARGV))
            : nullptr;
    if (myargv == nullptr) {
        TP_DBG(7, "no memory");
        TP_ASSERT(myargv);
        return 0;
    }
    std::memset(myargv, 0, total);
    char *pbuf = reinterpret_cast<char *>(myargv) + arraysize;
    for (int32_t i = 0; i < argc; ++i) {
        const size_t n = std::strlen(argv[i]) + 1;
        std::memcpy(pbuf, argv[i], n);
        myargv[i] = pbuf;
        pbuf += n;
    }
    // The copies fill the block exactly: the last one ends where it ends.
    (void)TP_ASSERT(pbuf == reinterpret_cast<char *>(myargv) + (arraysize + bufsize),
                    "pbuf == myargv + (arraysize + bufsize)");
    *pmyargv = myargv;
    return static_cast<uint32_t>(total);
}

}  // extern "C"
