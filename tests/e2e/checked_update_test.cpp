// The three optional texts through the real handover.exe: the new archive
// checked against its SHA-512 and held while the app quits, the result
// document of every way a run ends, and the app started again when an
// update fails.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "harness.h"
#include "processes.h"
#include "sample_record.h"
#include "sha512.h"

namespace e2e {
namespace {

using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::writeFileBytes;

// The published digest of "abc": the updater's hash against a fixed value,
// not only against the test's own.
const char* const abcSha512 =
    "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
    "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F";

// A strict reader for the result document: one object of string, integer and
// null members, nothing around it but white space. Strings come back as
// UTF-16, their escapes (surrogates included) read unit by unit; raw bytes
// must be well-formed UTF-8.
struct JsonValue {
    enum class Kind { string, number, null } kind = Kind::null;
    std::wstring text;
    std::int64_t number = 0;
};
using JsonObject = std::map<std::string, JsonValue>;

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    std::optional<JsonObject> object() {
        JsonObject members;
        skipBlanks();
        if (!take('{')) return std::nullopt;
        skipBlanks();
        if (!take('}')) {
            for (;;) {
                skipBlanks();
                std::optional<std::wstring> name = string();
                skipBlanks();
                if (!name || !take(':')) return std::nullopt;
                skipBlanks();
                std::optional<JsonValue> value = this->value();
                if (!value || !members.emplace(utf8(*name), *value).second) return std::nullopt;
                skipBlanks();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
            }
        }
        skipBlanks();
        if (at_ != text_.size()) return std::nullopt;
        return members;
    }

private:
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void skipBlanks() {
        while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos) ++at_;
    }

    std::optional<JsonValue> value() {
        JsonValue value;
        if (text_.compare(at_, 4, "null") == 0) {
            at_ += 4;
            return value;
        }
        if (at_ < text_.size() && text_[at_] == '"') {
            std::optional<std::wstring> text = string();
            if (!text) return std::nullopt;
            value.kind = JsonValue::Kind::string;
            value.text = *text;
            return value;
        }
        const size_t start = at_;
        take('-');
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::string digits = text_.substr(start, at_ - start);
        if (digits.empty() || digits == "-" || (digits.size() > 1 && digits[digits[0] == '-'] == '0')) {
            return std::nullopt;
        }
        value.kind = JsonValue::Kind::number;
        value.number = std::stoll(digits);
        return value;
    }

    std::optional<std::wstring> string() {
        if (!take('"')) return std::nullopt;
        std::wstring out;
        std::string raw;
        auto flushRaw = [&]() -> bool {
            if (raw.empty()) return true;
            const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, raw.data(),
                                                   static_cast<int>(raw.size()), nullptr, 0);
            if (length == 0) return false;
            std::wstring decoded(static_cast<size_t>(length), L'\0');
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()),
                                &decoded[0], length);
            out += decoded;
            raw.clear();
            return true;
        };
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return flushRaw() ? std::optional<std::wstring>(out) : std::nullopt;
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                raw += static_cast<char>(c);
                continue;
            }
            if (!flushRaw() || at_ >= text_.size()) return std::nullopt;
            const char escape = text_[at_++];
            const std::string simple = "\"\\/bfnrt";
            const std::wstring meaning = L"\"\\/\b\f\n\r\t";
            const size_t which = simple.find(escape);
            if (which != std::string::npos) {
                out += meaning[which];
                continue;
            }
            if (escape != 'u' || at_ + 4 > text_.size()) return std::nullopt;
            unsigned unit = 0;
            for (int k = 0; k < 4; ++k) {
                const char digit = text_[at_++];
                const size_t value = std::string("0123456789abcdef").find(static_cast<char>(tolower(digit)));
                if (value == std::string::npos) return std::nullopt;
                unit = unit * 16 + static_cast<unsigned>(value);
            }
            out += static_cast<wchar_t>(unit);
        }
        return std::nullopt;
    }

    const std::string& text_;
    size_t at_ = 0;
};

TEST(ResultReader, IsStrict) {
    for (const char* bad : {"", "{", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":\"\\x\"}",
                            "{\"a\":\"\xFF\"}", "{\"a\":1} x", "{\"a\":1,\"a\":2}", "{a:1}"}) {
        EXPECT_FALSE(JsonReader(bad).object()) << bad;
    }
    std::optional<JsonObject> object = JsonReader("{\"a\":\"x\\ud800\\\"\xC3\xA9\",\"b\":-12,\"c\":null}\n").object();
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["a"].text, std::wstring(L"x\xD800\"\u00e9"));
    EXPECT_EQ((*object)["b"].number, -12);
    EXPECT_EQ((*object)["c"].kind, JsonValue::Kind::null);
}

// The process id names no process (ids are multiples of 4): the wait ends at once.
const wchar_t* const noProcess = L"4000000001";

class CheckedUpdate : public HandoverRun {
protected:
    std::wstring at(const std::wstring& name) const { return workDirectory() + L"\\" + name; }

    // An app folder with the sample app and an old archive; the app records
    // how it was started at recordPath() when it is started.
    void makeApp() {
        testsupport::makeFreshDirectory(at(L"app\\resources"));
        ASSERT_TRUE(testsupport::copySampleApp(appPath()));
        writeFileBytes(oldAsar(), "old archive");
    }
    std::wstring appPath() const { return at(L"app\\App.exe"); }
    std::wstring oldAsar() const { return at(L"app\\resources\\app.asar"); }
    std::wstring recordPath() const { return at(L"record.txt"); }

    static std::wstring arguments(const std::wstring& newAsar, const std::wstring& oldAsar, const std::wstring& app,
                                  const std::wstring& pid, const std::wstring& extra) {
        return L"--new-asar " + quoted(newAsar) + L" --old-asar " + quoted(oldAsar) + L" --app-path " + quoted(app) +
               L" --pid " + pid + extra;
    }

    Outcome runWith(const std::wstring& commandArguments) {
        Launch options;
        options.arguments = commandArguments;
        options.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath()}};
        Outcome outcome = launch(options);
        EXPECT_EQ(outcome.exitCode, 0u);
        EXPECT_EQ(outcome.err, "");
        return outcome;
    }

    // The result document at `path`, read strictly; its six members checked
    // for their kinds, its log for the run's own log, its error for the
    // run's first error line.
    JsonObject resultAt(const std::wstring& path) const {
        bool exists = false;
        const std::string text = readFileBytes(path, &exists);
        EXPECT_TRUE(exists) << "no result at " << utf8(path);
        std::optional<JsonObject> object = JsonReader(text).object();
        EXPECT_TRUE(object) << "not a JSON object: " << text;
        if (!object) return {};
        EXPECT_EQ(object->size(), 6u) << text;
        for (const char* name : {"outcome", "message", "time", "log"}) {
            EXPECT_EQ((*object)[name].kind, JsonValue::Kind::string) << name;
        }
        EXPECT_EQ((*object)["log"].text, logPath());
        // The last logged message, without its time stamp.
        const std::vector<std::string> messages = logMessages();
        EXPECT_TRUE(!messages.empty() && utf8((*object)["message"].text) == messages.back()) << text;
        // This run's lines: the log holds every earlier run's too.
        const auto runStart = std::find(messages.rbegin(), messages.rend(), std::string("Updater started.")).base();
        const auto thisRun = runStart == messages.begin() ? messages.begin() : runStart - 1;
        const auto firstError = std::find_if(thisRun, messages.end(), [](const std::string& message) {
            return message.rfind("Error", 0) == 0 || message.rfind("Failed to", 0) == 0;
        });
        if (firstError == messages.end()) {
            EXPECT_EQ((*object)["error"].kind, JsonValue::Kind::null) << text;
        } else {
            EXPECT_EQ((*object)["error"].kind, JsonValue::Kind::string) << text;
            EXPECT_EQ(utf8((*object)["error"].text), *firstError) << text;
        }
        expectRfc3339((*object)["time"].text);
        // No work file stays beside the result.
        WIN32_FIND_DATAW found;
        const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
        HANDLE find = FindFirstFileW((folder + L"\\handover-*.new").c_str(), &found);
        EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "a work file stayed: " << utf8(found.cFileName);
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
        return *object;
    }

    // "YYYY-MM-DDTHH:MM:SS.mmmZ", within a minute of now.
    static void expectRfc3339(const std::wstring& time) {
        ASSERT_EQ(time.size(), 24u) << utf8(time);
        const std::wstring shape = L"dddd-dd-ddTdd:dd:dd.dddZ";
        for (size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == L'd') {
                EXPECT_TRUE(iswdigit(time[i])) << utf8(time);
            } else {
                EXPECT_EQ(time[i], shape[i]) << utf8(time);
            }
        }
        SYSTEMTIME stamp = {};
        stamp.wYear = static_cast<WORD>(std::stoi(time.substr(0, 4)));
        stamp.wMonth = static_cast<WORD>(std::stoi(time.substr(5, 2)));
        stamp.wDay = static_cast<WORD>(std::stoi(time.substr(8, 2)));
        stamp.wHour = static_cast<WORD>(std::stoi(time.substr(11, 2)));
        stamp.wMinute = static_cast<WORD>(std::stoi(time.substr(14, 2)));
        stamp.wSecond = static_cast<WORD>(std::stoi(time.substr(17, 2)));
        FILETIME then;
        FILETIME now;
        ASSERT_TRUE(SystemTimeToFileTime(&stamp, &then)) << utf8(time);
        GetSystemTimeAsFileTime(&now);
        auto ticks = [](FILETIME t) { return (std::int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
        const std::int64_t age = ticks(now) - ticks(then);
        EXPECT_TRUE(age >= -10000000 && age < 600000000) << utf8(time) << " is not about now";
    }

    // The pid the relaunched sample app recorded; 0 when none was started.
    std::int64_t relaunchedAppPid() const {
        testsupport::SampleRecord record = testsupport::waitForRecord(recordPath(), 30000);
        return record.empty() ? 0 : std::stoll(record["pid"]);
    }
};

// The stage's lines from "Replacing old asar file: " on.
std::vector<std::string> fromStage(const std::vector<std::string>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].rfind("Replacing old asar file: ", 0) == 0) {
            return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
        }
    }
    return {};
}

TEST_F(CheckedUpdate, MatchingArchiveIsMovedInPlaceAndTheResultSaysUpdated) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"last-update.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result)));

    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    EXPECT_FALSE(pathExists(newAsar));
    const std::vector<std::string> stage = fromStage(logMessages());
    ASSERT_GE(stage.size(), 4u);
    EXPECT_EQ(stage[1], "Old asar file removed successfully.");
    EXPECT_EQ(stage[3], "Asar file replaced successfully.");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"updated");
    EXPECT_EQ(document["error"].kind, JsonValue::Kind::null);
    const std::int64_t pid = relaunchedAppPid();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::number);
    EXPECT_EQ(document["relaunchedPid"].number, pid);
}

TEST_F(CheckedUpdate, MismatchIsRefusedAsTheStagesFirstErrorAndNothingChanges) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abd");
    const std::wstring result = at(L"result.json");
    // An older document is replaced whole.
    writeFileBytes(result, "stale");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512=") + testsupport::wide(abcSha512) + L" --result=" + quoted(result)));

    EXPECT_EQ(fromStage(logMessages()),
              (std::vector<std::string>{"Replacing old asar file: " + utf8(oldAsar()),
                                        "Error: New asar file does not match its checksum: " + utf8(newAsar)}));
    EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
    EXPECT_EQ(readFileBytes(newAsar), "abd");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"refused");
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::null);
    EXPECT_FALSE(pathExists(recordPath())) << "the app was started without on-failure";
}

// A refusal after the app has gone, with on-failure relaunch: the app comes
// back on its old archive, and the outcome stays refused.
TEST_F(CheckedUpdate, OnFailureRelaunchStartsTheAppAgainAfterARefusal) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "tampered");
    const std::wstring result = at(L"result.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result) +
                          L" --on-failure relaunch"));

    const std::int64_t pid = relaunchedAppPid();
    ASSERT_NE(pid, 0) << "the app was not started again";
    const std::vector<std::string> stage = fromStage(logMessages());
    ASSERT_EQ(stage.size(), 4u) << logText();
    EXPECT_EQ(stage[1], "Error: New asar file does not match its checksum: " + utf8(newAsar));
    EXPECT_EQ(stage[2], "Relaunching application: " + utf8(appPath()));
    EXPECT_EQ(stage[3], "Application relaunched with new PID: " + std::to_string(pid) + ". Updater will now exit.");
    EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"refused");
    EXPECT_EQ(document["relaunchedPid"].number, pid);
    // The last message is the relaunch; the error keeps the reason.
    EXPECT_EQ(utf8(document["error"].text), "Error: New asar file does not match its checksum: " + utf8(newAsar));
}

// A failed swap: the copy's work file cannot be made (a folder stands at
// its name), the old archive stays, and on-failure brings the app back.
TEST_F(CheckedUpdate, OnFailureRelaunchStartsTheAppAgainAfterAFailedSwap) {
    makeApp();
    const std::wstring newAsar = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newAsar, "abc");
    ASSERT_TRUE(CreateDirectoryW((oldAsar() + L".handover-new").c_str(), nullptr));
    const std::wstring result = at(L"result.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result) +
                          L" --on-failure=relaunch"));

    const std::vector<std::string> stage = fromStage(logMessages());
    ASSERT_GE(stage.size(), 8u) << logText();
    EXPECT_EQ(stage[4], "Trying to copy and delete as a fallback.");
    EXPECT_EQ(stage[5], "Failed to create destination asar for copying: open " + utf8(oldAsar()) +
                            ".handover-new: is a directory");
    EXPECT_EQ(stage[6], "Old asar file restored.");
    EXPECT_EQ(stage[7], "Relaunching application: " + utf8(appPath()));
    const std::int64_t pid = relaunchedAppPid();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
    EXPECT_EQ(readFileBytes(newAsar), "abc");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"failed");
    EXPECT_EQ(document["relaunchedPid"].number, pid);
    // The first error is the failed rename across volumes, before the copy.
    EXPECT_EQ(utf8(document["error"].text), stage[3]);
    EXPECT_EQ(stage[3].rfind("Error moving new asar file: ", 0), 0u) << stage[3];
}

// An app that does not exit: the run times out, and nothing starts it a
// second time. The one test that sits through the whole 30 s wait.
TEST_F(CheckedUpdate, TimeOutNeverRelaunches) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"result.json");
    testsupport::Sleeper app(L"forever", 0);
    runWith(arguments(newAsar, oldAsar(), appPath(), std::to_wstring(app.pid()),
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result) +
                          L" --on-failure relaunch"));

    EXPECT_EQ(logMessages().back(), "Error: Timed out waiting for main process to exit.");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"timed-out");
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::null);
    EXPECT_FALSE(pathExists(recordPath()));
    EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
}

struct RefusalCase {
    const wchar_t* extra;  // after the four options
    const wchar_t* pid;
    const char* message;
};

class OptionRefusal : public CheckedUpdate, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal of the options: the app may still run, so on-failure starts
// nothing, and the result says refused.
TEST_P(OptionRefusal, IsRefusedWithoutARelaunch) {
    makeApp();
    const std::wstring result = at(L"r.json");
    runWith(arguments(at(L"new.asar"), oldAsar(), appPath(), GetParam().pid,
                      std::wstring(GetParam().extra) + L" --result " + quoted(result) + L" --on-failure relaunch"));
    EXPECT_EQ(logMessages().back(), GetParam().message);
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"refused");
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::null);
    EXPECT_FALSE(pathExists(recordPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, OptionRefusal,
    ::testing::Values(
        RefusalCase{L" --sha512 abc", noProcess, "Error: Invalid SHA-512 provided: abc"},
        // 127 digits and one "g"
        RefusalCase{L" --sha512 DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
                    L"2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49g",
                    noProcess,
                    "Error: Invalid SHA-512 provided: DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
                    "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49g"},
        // the pid is checked first, then the SHA-512, then on-failure
        RefusalCase{L" --sha512 abc", L"x", "Error: Invalid PID provided: x"},
        RefusalCase{L" --sha512 abc --on-failure=Relaunch", noProcess, "Error: Invalid SHA-512 provided: abc"}));

TEST_F(CheckedUpdate, OnFailureTakesRelaunchAlone) {
    makeApp();
    const std::wstring result = at(L"r.json");
    runWith(arguments(at(L"new.asar"), oldAsar(), appPath(), noProcess,
                      L" --result " + quoted(result) + L" --on-failure Relaunch"));
    EXPECT_EQ(logMessages().back(), "Error: Invalid on-failure value: Relaunch");
    EXPECT_EQ(resultAt(result)["outcome"].text, L"refused");
    EXPECT_FALSE(pathExists(recordPath()));
}

// The Args line: the four texts as ever, then each new option given, in the
// order sha512, result, on-failure, whatever the order on the command line.
TEST_F(CheckedUpdate, ArgsLineListsTheNewOptionsGivenInTheirOrder) {
    const std::wstring result = at(L"r.json");
    runWith(L"--on-failure=x --result " + quoted(result) + L" --pid=p --sha512 \"a b\" --new-asar=n --old-asar=o "
            L"--app-path=a");
    const std::vector<std::string> messages = logMessages();
    ASSERT_EQ(messages.size(), 3u) << logText();
    EXPECT_EQ(messages[1], "Args: --new-asar=n --old-asar=o --app-path=a --pid=p --sha512=a b --result=" +
                               utf8(result) + " --on-failure=x");
    EXPECT_EQ(messages[2], "Error: Invalid PID provided: p");

    runWith(L"--new-asar=n --old-asar=o --app-path=a --pid=p --on-failure relaunch");
    EXPECT_EQ(logMessages()[4], "Args: --new-asar=n --old-asar=o --app-path=a --pid=p --on-failure=relaunch");
}

TEST_F(CheckedUpdate, MissingArgumentsAreRefusedInTheResult) {
    const std::wstring result = at(L"r.json");
    runWith(L"--pid 1 --result " + quoted(result));
    EXPECT_EQ(logMessages().back(), "Error: All arguments are required.");
    EXPECT_EQ(resultAt(result)["outcome"].text, L"refused");
}

// A second run for the same archive while the first holds the lock: the
// first one starts the app when it is done, so the second starts nothing.
TEST_F(CheckedUpdate, ARunThatFindsTheLockHeldNeverRelaunches) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    // The first run waits up to 5 s for the held old archive, holding the lock.
    testsupport::HeldOpen held(oldAsar());
    Launch first;
    first.arguments = arguments(newAsar, oldAsar(), appPath(), noProcess, L"");
    Started running = start(first, L"-first");
    while (logText().find("Replacing old asar file: ") == std::string::npos) Sleep(20);
    const std::wstring result = at(L"second.json");
    Launch second;
    second.arguments = arguments(newAsar, oldAsar(), appPath(), noProcess,
                                 L" --result " + quoted(result) + L" --on-failure relaunch");
    second.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath()}};
    Started started = start(second, L"-second");
    const std::vector<std::string> lines = messagesOf(finish(started).out);
    finish(running);
    held.release();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Another update of this archive is in progress.");
    // The document is the run's that holds the lock.
    EXPECT_FALSE(pathExists(result));
    EXPECT_FALSE(pathExists(recordPath()));
}

// "Restart to update" clicked twice: the second run finds the lock taken
// before it opens or waits for anything, and changes, starts and writes
// nothing; the first, once the app has gone, updates, starts the app once
// and writes the shared document.
TEST_F(CheckedUpdate, ADoubleStartUpdatesOnceStartsTheAppOnceAndReportsUpdated) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"result.json");
    testsupport::Sleeper app(L"forever", 0);
    Launch options;
    options.arguments = arguments(newAsar, oldAsar(), appPath(), std::to_wstring(app.pid()),
                                  std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " +
                                      quoted(result) + L" --on-failure relaunch");
    options.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath()}};
    Started first = start(options, L"-first");
    while (logText().find("Waiting for main process") == std::string::npos) Sleep(20);
    Started second = start(options, L"-second");
    const std::vector<std::string> secondLines = messagesOf(finish(second).out);
    // The app still runs: the second run did not wait for it.
    EXPECT_EQ(WaitForSingleObject(app.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(pathExists(result)) << readFileBytes(result);
    TerminateProcess(app.handle(), 0);
    finish(first);

    ASSERT_FALSE(secondLines.empty());
    EXPECT_EQ(secondLines.back(), "Error: Another update of this archive is in progress.");
    for (const std::string& line : secondLines) EXPECT_EQ(line.find("Waiting for main process"), std::string::npos);
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    const std::int64_t pid = relaunchedAppPid();
    ASSERT_NE(pid, 0);
    std::optional<JsonObject> document = JsonReader(readFileBytes(result)).object();
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["outcome"].text, L"updated");
    EXPECT_EQ((*document)["relaunchedPid"].number, pid);
    const std::string log = logText();
    size_t relaunches = 0;
    for (size_t at = log.find("Relaunching application: "); at != std::string::npos;
         at = log.find("Relaunching application: ", at + 1)) {
        ++relaunches;
    }
    EXPECT_EQ(relaunches, 1u) << log;
}

// A result path that names a file of the update is refused before the wait:
// the file stays as it was, no document is written, nothing is started.
TEST_F(CheckedUpdate, AResultPathNamingAFileOfTheUpdateIsRefusedAndNothingIsWritten) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    struct Case {
        const char* what;
        std::wstring result;
    } cases[] = {
        {"the old archive", oldAsar()},
        {"the old archive, spelled in another case", at(L"app\\resources\\APP.ASAR")},
        {"the old archive, through ..", at(L"app\\resources\\..\\resources\\app.asar")},
        {"the new archive", newAsar},
        {"the copy's work file, not there yet", oldAsar() + L".handover-new"},
        {"the set-aside work file", oldAsar() + L".handover-old"},
        {"the app", appPath()},
        {"the log", logPath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(logPath().c_str());
        DeleteFileW(recordPath().c_str());
        writeFileBytes(newAsar, "abc");
        writeFileBytes(oldAsar(), "old archive");
        const bool existed = pathExists(c.result);
        const std::string before = readFileBytes(c.result);
        runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                          L" --result " + quoted(c.result) + L" --on-failure relaunch"));
        const std::vector<std::string> messages = logMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Error: Result path names a file of the update: " + utf8(c.result));
        if (c.result != logPath()) {
            EXPECT_EQ(pathExists(c.result), existed);
            EXPECT_EQ(readFileBytes(c.result), before);
        }
        EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
        EXPECT_EQ(readFileBytes(newAsar), "abc");
        EXPECT_FALSE(pathExists(recordPath()));
    }
}

// A file inside a folder archive is a file of the update too.
TEST_F(CheckedUpdate, AResultPathInsideAFolderArchiveIsRefused) {
    makeApp();
    DeleteFileW(oldAsar().c_str());
    testsupport::makeFreshDirectory(oldAsar());
    writeFileBytes(oldAsar() + L"\\main.js", "old");
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = oldAsar() + L"\\result.json";
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess, L" --result " + quoted(result)));
    EXPECT_EQ(logMessages().back(), "Error: Result path names a file of the update: " + utf8(result));
    EXPECT_FALSE(pathExists(result));
    EXPECT_EQ(readFileBytes(oldAsar() + L"\\main.js"), "old");
}

// A result whose name is as long as names go still gets its document: the
// work file beside it has a short name of its own.
TEST_F(CheckedUpdate, AResultWithALongNameIsWritten) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    for (size_t length : {237u, 250u, 255u}) {
        const std::wstring result = at(std::wstring(length - 5, L'r') + L".json");
        runWith(arguments(newAsar, oldAsar(), appPath(), noProcess, L" --result " + quoted(result)));
        EXPECT_EQ(resultAt(result)["outcome"].text, L"updated") << length;
        DeleteFileW(result.c_str());
        writeFileBytes(newAsar, "abc");
        writeFileBytes(oldAsar(), "old archive");
    }
}

// A reader that shares no deletion holds the new archive as the run starts
// (a scanner, an indexer) and lets go a moment later: the checked update
// goes through, as the unchecked one would.
TEST_F(CheckedUpdate, ABriefReaderOfTheNewArchiveAtTheStartIsWaitedOut) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"result.json");
    testsupport::HeldOpen reader(newAsar, FILE_SHARE_READ | FILE_SHARE_WRITE);
    Launch options;
    options.arguments = arguments(newAsar, oldAsar(), appPath(), noProcess,
                                  std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " +
                                      quoted(result));
    options.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath()}};
    Started run = start(options);
    while (logText().find("Waiting for main process") == std::string::npos) Sleep(20);
    reader.release();
    finish(run);
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    EXPECT_EQ(resultAt(result)["outcome"].text, L"updated") << logText();
}

// A cut-off run left the old folder archive set aside and nothing at the old
// path; this run's new archive does not match. The folder goes back first,
// then the refusal, and the app comes back on it.
TEST_F(CheckedUpdate, AMismatchAfterACutOffFolderSwapPutsTheFolderBackFirst) {
    makeApp();
    DeleteFileW(oldAsar().c_str());
    testsupport::makeFreshDirectory(oldAsar() + L".handover-old");
    writeFileBytes(oldAsar() + L".handover-old\\main.js", "old");
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "tampered");
    const std::wstring result = at(L"result.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result) +
                          L" --on-failure relaunch"));
    const std::vector<std::string> stage = fromStage(logMessages());
    ASSERT_GE(stage.size(), 3u) << logText();
    EXPECT_EQ(stage[1], "Old asar file restored.");
    EXPECT_EQ(stage[2], "Error: New asar file does not match its checksum: " + utf8(newAsar));
    EXPECT_EQ(readFileBytes(oldAsar() + L"\\main.js"), "old");
    EXPECT_FALSE(pathExists(oldAsar() + L".handover-old"));
    EXPECT_EQ(resultAt(result)["outcome"].text, L"refused");
    EXPECT_NE(relaunchedAppPid(), 0);
}

// A relaunch that fails after the swap.
TEST_F(CheckedUpdate, RelaunchFailedIsTheOutcomeWhenTheAppCannotStart) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"r.json");
    runWith(arguments(newAsar, oldAsar(), at(L"app\\missing.exe"), noProcess, L" --result " + quoted(result)));
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"relaunch-failed");
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::null);
    EXPECT_EQ(utf8(document["message"].text).rfind("Error relaunching application: ", 0), 0u);
}

// An earlier run's set-aside archive that cannot come back (held open
// without delete sharing): no whole archive at the old path, so no relaunch.
TEST_F(CheckedUpdate, RestoreFailedNeverRelaunches) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    ASSERT_TRUE(MoveFileW(oldAsar().c_str(), (oldAsar() + L".handover-old").c_str()));
    const std::wstring result = at(L"r.json");
    {
        testsupport::HeldOpen held(oldAsar() + L".handover-old");
        runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                          L" --result " + quoted(result) + L" --on-failure relaunch"));
    }
    EXPECT_EQ(logMessages().back().rfind("Error restoring old asar file: rename ", 0), 0u) << logMessages().back();
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"restore-failed");
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::null);
    EXPECT_FALSE(pathExists(recordPath()));
}

// A text with an unpaired surrogate (here the new archive's path, in the
// message) reaches the document as a \u escape and reads back as the same
// UTF-16.
TEST_F(CheckedUpdate, AnUnpairedSurrogateInTheMessageStaysValidJson) {
    makeApp();
    const std::wstring newAsar = at(std::wstring(L"odd") + wchar_t(0xD800) + L"name.asar");
    const std::wstring result = at(L"result.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result)));
    const std::string text = readFileBytes(result);
    EXPECT_NE(text.find("odd\\ud800name.asar"), std::string::npos) << text;
    std::optional<JsonObject> document = JsonReader(text).object();
    ASSERT_TRUE(document) << text;
    EXPECT_EQ((*document)["outcome"].text, L"refused");
    EXPECT_EQ((*document)["message"].text, L"Error: New asar file not found: " + newAsar);
}

// A result path with an unpaired surrogate: Windows can hold such a name,
// Wine cannot make one (it has no UTF-8 form). Either the document stands
// there and reads back, or its failure is logged with the path intact.
TEST_F(CheckedUpdate, AResultPathWithAnUnpairedSurrogate) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(std::wstring(L"result-") + wchar_t(0xDC00) + L".json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess, L" --result " + quoted(result)));
    bool exists = false;
    const std::string text = readFileBytes(result, &exists);
    if (exists) {
        std::optional<JsonObject> document = JsonReader(text).object();
        ASSERT_TRUE(document) << text;
        EXPECT_EQ((*document)["outcome"].text, L"updated");
    } else {
        // The log holds the path in its three-byte form.
        // (the rename of the short-named work file onto it fails).
        const std::string last = logMessages().back();
        EXPECT_EQ(last.rfind("Failed to write result file: rename " + utf8(at(L"handover-")), 0), 0u) << last;
        EXPECT_NE(last.find(" " + utf8(at(L"result-")) + "\xED\xB0\x80.json: "), std::string::npos) << last;
    }
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
}

TEST_F(CheckedUpdate, AResultThatCannotBeWrittenIsLoggedAndChangesNothingElse) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    // A folder where the document goes: the rename onto it fails.
    const std::wstring result = at(L"result.json");
    ASSERT_TRUE(CreateDirectoryW(result.c_str(), nullptr));
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess, L" --result " + quoted(result)));
    const std::vector<std::string> messages = logMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2].rfind("Application relaunched with new PID: ", 0), 0u);
    EXPECT_EQ(messages.back().rfind("Failed to write result file: rename " + utf8(at(L"handover-")), 0), 0u)
        << messages.back();
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    EXPECT_NE(relaunchedAppPid(), 0);
    EXPECT_TRUE(testsupport::isDirectory(result));
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(at(L"handover-*.new").c_str(), &found);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "the work file stayed";
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

// Without --sha512 nothing is opened before the wait, and without --result
// no document is written: the run is the plain one.
TEST_F(CheckedUpdate, WithoutTheNewOptionsNothingIsHeldOrWritten) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    testsupport::Sleeper app(L"forever", 0);
    Launch options;
    options.arguments = arguments(newAsar, oldAsar(), appPath(), std::to_wstring(app.pid()),
                                  L" --sha512= --result= --on-failure=");
    Started started = start(options);
    while (logText().find("Waiting for main process") == std::string::npos) Sleep(20);
    HANDLE writer = CreateFileW(newAsar.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    TerminateProcess(app.handle(), 0);
    app.release();
    Outcome outcome = finish(started);
    EXPECT_EQ(outcome.exitCode, 0u);
    const std::vector<std::string> messages = logMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Args: --new-asar=" + utf8(newAsar) + " --old-asar=" + utf8(oldAsar()) +
                               " --app-path=" + utf8(appPath()) + " --pid=" + std::to_string(app.pid()));
    EXPECT_EQ(messages.back().rfind("Application relaunched with new PID: ", 0), 0u);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((workDirectory() + L"\\*.json*").c_str(), &found);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

// While the app quits, the held archive refuses another process's writer,
// rename and deletion; once it is in place the app can open it.
TEST_F(CheckedUpdate, TheHeldArchiveCannotBeWrittenRenamedOrDeletedDuringTheWait) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"r.json");
    testsupport::Sleeper app(L"forever", 0);
    Launch options;
    options.arguments = arguments(newAsar, oldAsar(), appPath(), std::to_wstring(app.pid()),
                                  std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " +
                                      quoted(result));
    options.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath()}};
    Started started = start(options);
    // The archive is opened before the wait is logged.
    while (logText().find("Waiting for main process") == std::string::npos) Sleep(20);

    HANDLE writer = CreateFileW(newAsar.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD writeError = GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_EQ(writeError, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(newAsar.c_str(), at(L"moved.asar").c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(newAsar.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // Reading stays open to all.
    EXPECT_EQ(readFileBytes(newAsar), "abc");

    TerminateProcess(app.handle(), 0);
    app.release();
    Outcome outcome = finish(started);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    EXPECT_EQ(resultAt(result)["outcome"].text, L"updated");
    // Let go of: the app may open its archive for writing and deletion too.
    HANDLE reopened = CreateFileW(oldAsar().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reopened, INVALID_HANDLE_VALUE) << GetLastError();
    if (reopened != INVALID_HANDLE_VALUE) CloseHandle(reopened);
}

// A new path that is a link: the handle holds what it leads to, whose bytes
// are checked and copied into place; that file is never removed.
TEST_F(CheckedUpdate, ALinkedNewArchiveIsCopiedAndWhatItLeadsToStays) {
    makeApp();
    const std::wstring target = at(L"target");
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    writeFileBytes(target + L"\\file.asar", "abc");
    const std::wstring link = at(L"new-link.asar");
    {
        testsupport::UnixLinks links;
        ASSERT_TRUE(links.make(link, target + L"\\file.asar"));
        runWith(arguments(link, oldAsar(), appPath(), noProcess,
                          std::wstring(L" --sha512 ") + testsupport::wide(abcSha512)));
        EXPECT_EQ(readFileBytes(oldAsar()), "abc");
        EXPECT_EQ(readFileBytes(target + L"\\file.asar"), "abc");
        const std::vector<std::string> stage = fromStage(logMessages());
        EXPECT_NE(std::find(stage.begin(), stage.end(), "Asar file replaced successfully."), stage.end());
    }
    testsupport::removeTreeWithLinks(target);
}

// A new archive that cannot be hashed: missing, a folder, or held by another
// writer when the updater starts.
TEST_F(CheckedUpdate, ANewArchiveThatCannotBeReadIsRefused) {
    makeApp();
    const std::wstring sha = std::wstring(L" --sha512 ") + testsupport::wide(abcSha512);
    const std::wstring missing = at(L"missing.asar");
    runWith(arguments(missing, oldAsar(), appPath(), noProcess, sha));
    EXPECT_EQ(fromStage(logMessages()).back(), "Error: New asar file not found: " + utf8(missing));

    const std::wstring folder = at(L"folder.asar");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    runWith(arguments(folder, oldAsar(), appPath(), noProcess, sha));
    EXPECT_EQ(fromStage(logMessages()).back(), "Error: Cannot read new asar file: open " + utf8(folder) +
                                                   ": is a directory");

    const std::wstring busy = at(L"busy.asar");
    writeFileBytes(busy, "abc");
    {
        testsupport::HeldOpen writer(busy);
        runWith(arguments(busy, oldAsar(), appPath(), noProcess, sha));
    }
    const std::string last = fromStage(logMessages()).back();
    EXPECT_EQ(last.rfind("Error: Cannot read new asar file: open " + utf8(busy) + ": ", 0), 0u) << last;
    EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
    EXPECT_FALSE(pathExists(recordPath()));
}

// 150 MiB from another volume: hashed while the app quits, then copied from
// the held handle into place; the bytes at the old path are the ones hashed.
TEST_F(CheckedUpdate, ALargeArchiveFromAnotherVolumeIsCheckedAndCopied) {
    makeApp();
    std::string data(150u << 20, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < data.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&data[i], &state, 8);
    }
    const std::wstring newAsar = otherVolumeDirectory() + L"\\big.asar";
    writeFileBytes(newAsar, data);
    const std::string digest = testsupport::sha512Hex(data);
    ASSERT_EQ(digest.size(), 128u);
    const std::wstring result = at(L"r.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      L" --sha512 " + testsupport::wide(digest) + L" --result " + quoted(result)));
    const std::vector<std::string> stage = fromStage(logMessages());
    ASSERT_GE(stage.size(), 7u) << logText();
    EXPECT_EQ(stage[5], "Copy successful. Removing original new asar file.");
    EXPECT_EQ(stage[6], "Asar file replaced successfully.");
    EXPECT_TRUE(readFileBytes(oldAsar()) == data) << "other bytes at the old path";
    EXPECT_FALSE(pathExists(newAsar));
    EXPECT_EQ(resultAt(result)["outcome"].text, L"updated");

    // One byte off: refused.
    data[data.size() / 2] ^= 1;
    writeFileBytes(newAsar, data);
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess, L" --sha512 " + testsupport::wide(digest)));
    EXPECT_EQ(logMessages().back(), "Error: New asar file does not match its checksum: " + utf8(newAsar));
    EXPECT_FALSE(readFileBytes(oldAsar()) == data);
}


// --relaunch never: the swap as ever, then nothing is started; the log says
// so where the relaunch lines would stand, and a good swap is "updated"
// with no pid.
TEST_F(CheckedUpdate, RelaunchNeverLeavesTheAppClosedAfterAGoodSwap) {
    makeApp();
    const std::wstring newAsar = at(L"new.asar");
    writeFileBytes(newAsar, "abc");
    const std::wstring result = at(L"result.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " + quoted(result) +
                          L" --relaunch never"));

    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    const std::vector<std::string> stage = fromStage(logMessages());
    ASSERT_EQ(stage.size(), 5u) << logText();
    EXPECT_EQ(stage[3], "Asar file replaced successfully.");
    EXPECT_EQ(stage[4], "Application not relaunched: --relaunch never");
    JsonObject document = resultAt(result);
    EXPECT_EQ(document["outcome"].text, L"updated");
    EXPECT_EQ(document["relaunchedPid"].kind, JsonValue::Kind::null);
    EXPECT_EQ(document["message"].text, L"Application not relaunched: --relaunch never");
    EXPECT_FALSE(pathExists(recordPath())) << "the app was started";
}

// A refusal (a checksum mismatch) and a failed swap (the copy's work file
// cannot be made) with --relaunch never: the old archive stays and nothing
// is started.
TEST_F(CheckedUpdate, RelaunchNeverStartsNothingAfterARefusalOrAFailedSwap) {
    makeApp();
    const std::wstring tampered = at(L"tampered.asar");
    writeFileBytes(tampered, "abd");
    const std::wstring refusedResult = at(L"refused.json");
    runWith(arguments(tampered, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " +
                          quoted(refusedResult) + L" --relaunch=never"));
    EXPECT_EQ(logMessages().back(), "Error: New asar file does not match its checksum: " + utf8(tampered));
    EXPECT_EQ(resultAt(refusedResult)["outcome"].text, L"refused");

    const std::wstring newAsar = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newAsar, "abc");
    ASSERT_TRUE(CreateDirectoryW((oldAsar() + L".handover-new").c_str(), nullptr));
    const std::wstring failedResult = at(L"failed.json");
    runWith(arguments(newAsar, oldAsar(), appPath(), noProcess,
                      std::wstring(L" --sha512 ") + testsupport::wide(abcSha512) + L" --result " +
                          quoted(failedResult) + L" --relaunch never"));
    EXPECT_EQ(logMessages().back(), "Old asar file restored.");
    JsonObject failed = resultAt(failedResult);
    EXPECT_EQ(failed["outcome"].text, L"failed");
    EXPECT_EQ(failed["relaunchedPid"].kind, JsonValue::Kind::null);

    EXPECT_EQ(readFileBytes(oldAsar()), "old archive");
    EXPECT_EQ(logText().find("Relaunching application"), std::string::npos) << logText();
    EXPECT_EQ(logText().find("Application not relaunched"), std::string::npos) << logText();
    EXPECT_FALSE(pathExists(recordPath())) << "the app was started";
}

INSTANTIATE_TEST_SUITE_P(
    Relaunch, OptionRefusal,
    ::testing::Values(
        RefusalCase{L" --relaunch never", noProcess, "Error: --on-failure relaunch needs --relaunch always"},
        RefusalCase{L" --relaunch Never", noProcess, "Error: Invalid relaunch value: Never"},
        RefusalCase{L" --relaunch=", L"x", "Error: Invalid PID provided: x"}));

// --relaunch comes last in the Args line, after on-failure.
TEST_F(CheckedUpdate, ArgsLineEndsWithRelaunch) {
    runWith(L"--relaunch never --new-asar=n --old-asar=o --app-path=a --pid=p --on-failure relaunch");
    const std::vector<std::string> messages = logMessages();
    ASSERT_EQ(messages.size(), 3u) << logText();
    EXPECT_EQ(messages[1], "Args: --new-asar=n --old-asar=o --app-path=a --pid=p --on-failure=relaunch --relaunch=never");
    runWith(L"--new-asar=n --old-asar=o --app-path=a --pid=p --relaunch= --result=");
    EXPECT_EQ(logMessages()[4], "Args: --new-asar=n --old-asar=o --app-path=a --pid=p");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The call number, in a fault trace, of the last call of `operation` on
// exactly `path`; 0 when there is none.
unsigned lastTracedCall(const std::string& trace, const std::string& operation, const std::string& path) {
    unsigned found = 0;
    for (const std::string& line : testsupport::splitLines(trace)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.substr(space + 1) == operation + " " + path) {
            found = static_cast<unsigned>(std::stoul(line.substr(0, space)));
        }
    }
    return found;
}

// A folder archive set aside for the swap is removed after the relaunch and
// the result: a run that ends at the removal's first call (the test build
// that can end itself there) has started the app and written its document,
// and the next run clears the folder as any leftover.
TEST_F(CheckedUpdate, ASetAsideFolderIsRemovedOnlyAfterTheRelaunchAndTheResult) {
    const std::wstring faults = testsupport::moduleDirectory() + L"\\handover_faults.exe";
    const std::wstring newAsar = at(L"new.asar");
    const std::wstring result = at(L"result.json");
    const std::wstring trace = at(L"trace.txt");
    makeApp();
    auto prepare = [&] {
        testsupport::removeTree(oldAsar());
        testsupport::removeTree(oldAsar() + L".handover-old");
        testsupport::makeFreshDirectory(oldAsar() + L"\\lib");
        writeFileBytes(oldAsar() + L"\\lib\\main.js", "old");
        writeFileBytes(newAsar, "abc");
        DeleteFileW(result.c_str());
        DeleteFileW(recordPath().c_str());
        DeleteFileW(trace.c_str());
        // The same start for both runs, so that their calls count alike:
        // a log that is there already is looked up in fewer calls.
        writeFileBytes(logPath(), "");
    };
    const std::wstring commandArguments =
        arguments(newAsar, oldAsar(), appPath(), noProcess, L" --result " + quoted(result));
    auto runFaults = [&](const std::wstring& fault) {
        Launch options;
        options.program = faults;
        options.arguments = commandArguments;
        options.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath()}, {L"HANDOVER_FAULT_TRACE", trace}};
        if (!fault.empty()) options.environment.push_back({L"HANDOVER_FAULT", fault});
        return launch(options);
    };

    prepare();
    ASSERT_EQ(runFaults(L"").exitCode, 0u);
    const unsigned k = lastTracedCall(readFileBytes(trace), "remove", utf8(oldAsar()) + ".handover-old");
    ASSERT_NE(k, 0u) << readFileBytes(trace);

    prepare();
    EXPECT_EQ(runFaults(std::to_wstring(k) + L":crash").exitCode, 0xE0FA0001u);
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
    EXPECT_EQ(readFileBytes(oldAsar() + L".handover-old\\lib\\main.js"), "old");
    EXPECT_NE(relaunchedAppPid(), 0);
    EXPECT_EQ(resultAt(result)["outcome"].text, L"updated");

    runWith(commandArguments);
    EXPECT_FALSE(pathExists(oldAsar() + L".handover-old"));
    EXPECT_EQ(readFileBytes(oldAsar()), "abc");
}

}  // namespace
}  // namespace e2e
