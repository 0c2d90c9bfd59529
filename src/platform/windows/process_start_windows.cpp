#include <windows.h>

#include <memory>
#include <new>

#include "platform/fault_point.h"
#include "platform/process_start.h"
#include "platform/windows/handles.h"
#include "platform/windows/sized_query.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

// The started program's process handle, kept open until this process exits so
// that its process id cannot be reused before then.
KernelHandle startedProcess;

// Identity of an existing file or directory, links followed.
bool fileInformation(const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
    HANDOVER_FAULT_POINT("status", path, false);
    // No access rights asked for: only the attributes and the identity are
    // read. FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too.
    FileHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file.valid() && GetFileInformationByHandle(file.get(), &information);
}

OsError startError(const std::string& file) {
    OsError error;
    error.operation = "fork/exec";
    error.path = file;
    error.code = GetLastError();
    return error;
}

FileHandle openNullDevice(DWORD access) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    return FileHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A process-and-thread attribute list with room for one attribute; the values
// given to it must outlive it.
class AttributeList {
public:
    bool initialize() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.reset(new (std::nothrow) unsigned char[size]);
        if (!storage_) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        initialized_ = InitializeProcThreadAttributeList(get(), 1, 0, &size) != FALSE;
        return initialized_;
    }
    ~AttributeList() {
        if (initialized_) DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()); }

private:
    std::unique_ptr<unsigned char[]> storage_;
    bool initialized_ = false;
};

std::wstring environmentBlock(const std::vector<std::string>& environment) {
    std::wstring block;
    for (const std::string& entry : environment) {
        block += widen(entry);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

}  // namespace

std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        std::wstring_view text(entry);
        entries.push_back(narrow(text));
        entry += text.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

std::string windowsDirectory() {
    std::wstring directory;
    if (!querySized([](DWORD capacity, wchar_t* buffer) { return GetSystemWindowsDirectoryW(buffer, capacity); },
                    directory)) {
        return std::string();
    }
    return narrow(directory);
}

bool SystemFileProbe::isFile(const std::string& path) const {
    BY_HANDLE_FILE_INFORMATION information;
    return fileInformation(path, information) && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SystemFileProbe::sameFile(const std::string& first, const std::string& second) const {
    BY_HANDLE_FILE_INFORMATION one, other;
    return fileInformation(first, one) && fileInformation(second, other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

std::optional<OsError> startProcess(const std::string& file, const std::string& commandLine,
                                    const std::vector<std::string>& environment, std::int64_t& pid) {
    // The child's standard streams: the null device, in handles made
    // inheritable for this start alone.
    FileHandle input = openNullDevice(GENERIC_READ);
    FileHandle output = openNullDevice(GENERIC_WRITE);
    FileHandle error = openNullDevice(GENERIC_WRITE);
    for (const FileHandle* handle : {&input, &output, &error}) {
        if (!handle->valid()) return startError(file);
    }

    // The three handles are the only ones the child inherits, whatever else in
    // this process is inheritable.
    HANDLE inherited[3] = {input.get(), output.get(), error.get()};
    AttributeList attributes;
    if (!attributes.initialize() ||
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        return startError(file);
    }

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = attributes.get();

    std::wstring application = widen(file);
    std::wstring line = widen(commandLine);
    std::wstring block = environmentBlock(environment);
    PROCESS_INFORMATION process = {};
    // No CREATE_DEFAULT_ERROR_MODE: the child keeps this process's error mode,
    // with the system's error dialogs off. No working directory: the child
    // starts in this process's.
    if (!CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, &block[0], nullptr,
                        &startup.StartupInfo, &process)) {
        return startError(file);
    }
    KernelHandle thread(process.hThread);
    startedProcess.reset(process.hProcess);
    pid = static_cast<std::int64_t>(process.dwProcessId);
    return std::nullopt;
}

}  // namespace handover
