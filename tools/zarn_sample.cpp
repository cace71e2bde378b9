#include <cstdio>

int main() {
    std::fprintf(stderr, "zarn-sample: not built yet\n");
    return 2;
}
