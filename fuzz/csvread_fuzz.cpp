// Fuzzes the CSV log reader: the field tokenizer on its own, then a whole dataset load.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/csvtokenizer.h"
#include "model/statset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::string copy = text;  // the tokenizer cuts the text in place
        tCsvTokenizer tokenizer(copy.data());
        while (tokenizer.Next() != nullptr) {
        }
    }
    tCsvFileSet set;
    set.LoadText(std::move(text));
    return 0;
}
