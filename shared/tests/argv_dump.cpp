// Test peer for program starts: writes its working folder and arguments to $VEK_ARGV_DUMP, one per
// line with each argument in brackets, through a temporary file so that readers see it whole.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* out = std::getenv("VEK_ARGV_DUMP");
    if (!out) return 2;
    const std::string tmp = std::string(out) + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 3;
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::fprintf(f, "cwd=%s\nargc=%d\n", cwd, argc - 1);
    for (int i = 1; i < argc; ++i) std::fprintf(f, "[%s]\n", argv[i]);
    std::fclose(f);
    return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
