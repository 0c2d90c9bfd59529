// WTF-8: any UTF-16 units, unpaired surrogates included, come back from
// their WTF-8 form unchanged; and bytes that decode without U+FFFD are the
// WTF-8 form of what they decode to, so they encode back to themselves.
// Input: the bytes; the same bytes read as little-endian UTF-16 units.
#include "core/wtf8.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    using fuzz::shown;

    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const std::string encoded = wtf8FromUtf16(units);
    const std::u16string decoded = utf16FromWtf8(encoded);
    FUZZ_EXPECT(decoded == units, "units " + shown(units) + "\nencoded " + shown(encoded) + "\ndecoded " + shown(decoded));

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string read = utf16FromWtf8(bytes);
    if (read.find(u'\uFFFD') == std::u16string::npos) {
        const std::string again = wtf8FromUtf16(read);
        FUZZ_EXPECT(again == bytes, "bytes " + shown(bytes) + "\nread " + shown(read) + "\nencoded " + shown(again));
    }
    // Whatever they decode to, the bytes' units come back from their own form.
    FUZZ_EXPECT(utf16FromWtf8(wtf8FromUtf16(read)) == read, "bytes " + shown(bytes) + "\nread " + shown(read));
    return 0;
}
