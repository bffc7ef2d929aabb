// SPDX-License-Identifier: MIT
// The server's environment from any list of entries (split at line feeds),
// made in place, checked against a plain model of the rules.

#include "launch_rules.h"
#include "require.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> entries(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            entries.emplace_back();
        else if (data[i] != 0)
            entries.back() += static_cast<char>(data[i]);
    }
    std::vector<char*> env;
    for (auto& entry : entries)
        env.push_back(entry.data());

    std::vector<char*> out = env;
    std::vector<uint32_t> names(nameTableSize(out.size()));
    out.resize(keepFirstOfEach(out, names));

    // The model: quadratic, and plainly right.
    std::vector<char*> expected;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        if (entry.empty())
            continue;
        size_t eq = entry.find('=');
        bool earlier = false;
        for (size_t j = 0; j < i && eq != std::string::npos; ++j)
            earlier = earlier || (entries[j].find('=') == eq && entries[j].compare(0, eq, entry, 0, eq) == 0);
        if (!earlier)
            expected.push_back(env[i]);
    }
    require(out == expected);
    return 0;
}
