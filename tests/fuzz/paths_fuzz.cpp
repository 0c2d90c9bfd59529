// Lexical paths: cleaning is idempotent and gives backslashes only; a join
// does not depend on cleaning the directory first; the temporary directory
// loses at most its one trailing backslash. Input: a directory, a NUL byte,
// a name.
#include "core/paths.h"
#include "fuzz_support.h"

// Splits the input into a directory and a name and checks the path functions against each other
// rather than against expected results. Each failed check aborts with the values that broke it, so
// the return value is reached only when every check that applied has held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    using fuzz::shown;
    using fuzz::isSeparator;
    const std::vector<std::string> parts = fuzz::fields(data, size, 2);
    const std::string& directory = parts[0];
    const std::string& name = parts[1];
    // The input "a", NUL, "b" gives directory "a" and name "b"; only this three-byte text puts the
    // first NUL itself through cleanPath.
    const std::string whole(reinterpret_cast<const char*>(data), size);

    for (const std::string& path : {directory, name, whole}) {
        const std::string clean = cleanPath(path);
        FUZZ_EXPECT(!clean.empty() && clean.find('/') == std::string::npos, "path " + shown(path) + "\nclean " + shown(clean));
        const std::string again = cleanPath(clean);
        FUZZ_EXPECT(again == clean, "path " + shown(path) + "\nclean " + shown(clean) + "\nagain " + shown(again));
    }

    // An empty directory is left out because cleanPath gives non-empty text even for it, so the
    // second join would start from a directory the first never had.
    if (!directory.empty() && !(name.size() > 0 && isSeparator(name[0]))) {
        const std::string joined = joinPath(directory, name);
        const std::string cleanedFirst = joinPath(cleanPath(directory), name);
        FUZZ_EXPECT(joined == cleanedFirst, "directory " + shown(directory) + "\nname " + shown(name) + "\njoined " +
                                                shown(joined) + "\ncleaned first " + shown(cleanedFirst));
    }

    const std::string child = childPath(directory, name);
    FUZZ_EXPECT(child.compare(0, directory.size(), directory) == 0 &&
                    child.compare(child.size() - name.size(), name.size(), name) == 0 &&
                    child.size() <= directory.size() + 1 + name.size(),
                "directory " + shown(directory) + "\nname " + shown(name) + "\nchild " + shown(child));

    const std::string trimmed = trimTempDirectory(directory);
    // The prefix check comes first: it fails for a longer result, so the unsigned subtraction
    // cannot wrap, and back() is reached only when a character was removed.
    FUZZ_EXPECT(directory.compare(0, trimmed.size(), trimmed) == 0 && directory.size() - trimmed.size() <= 1 &&
                    (trimmed.size() == directory.size() || directory.back() == '\\'),
                "reported " + shown(directory) + "\ntrimmed " + shown(trimmed));
    return 0;
}
