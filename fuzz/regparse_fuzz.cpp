// Fuzzes the .reg text parser. Text it accepts must format back to text that parses to the
// same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zyn/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    zyn::RegistryTree tree;
    if (!zyn::RegistryTree::Parse(text, "fuzz.reg", &tree)) {
        return 0;
    }
    std::string formatted = tree.Format();
    zyn::RegistryTree again;
    zyn::RegResult result = zyn::RegistryTree::Parse(formatted, "formatted.reg", &again);
    if (!result) {
        std::fprintf(stderr, "formatted text does not parse: %s\n%s\n", result.message.c_str(), formatted.c_str());
        std::abort();
    }
    if (again.Format() != formatted) {
        std::fprintf(stderr, "formatting is not stable:\n%s\n--\n%s\n", formatted.c_str(), again.Format().c_str());
        std::abort();
    }
    return 0;
}
