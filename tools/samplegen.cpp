#include "tools/samplegen.h"

namespace zarn::sample {

bool GenerateSampleDatabase(const SampleOptions&, SampleReport&, std::string& error) {
    error = "not built yet";
    return false;
}

}  // namespace zarn::sample
