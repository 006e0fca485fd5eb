// libFuzzer target: the JSON that `kcc import` validates before writing.
#include "tools/kccimport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    for (const bool multi : {false, true}) {
        KccImport out;
        QString error;
        if (parseImport(text, multi, out, &error)) {
            for (const auto& item : out.items)
                if (item.key.isEmpty() || (item.op != 1 && item.op != 2))
                    __builtin_trap();  // validation let a bad item through
            for (const auto& table : out.tables) {
                if (table.subDbName.isEmpty() || table.subDbName.contains(QChar(0)))
                    __builtin_trap();  // a name the store cannot hold
                for (const auto& item : table.items)
                    if (item.key.isEmpty() || (item.op != 1 && item.op != 2))
                        __builtin_trap();
            }
        } else if (error.isEmpty()) {
            __builtin_trap();  // refused without saying why
        }
    }
    return 0;
}
