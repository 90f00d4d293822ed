// FormatMessageA over a table of the system's texts for the codes the
// stand-in, the class library and the service object can meet. The texts
// are the English ones Windows documents for each code; the table is
// constant, so any thread may read it.
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <cstring>

namespace {

// Turns a system error code or HRESULT into its text in the caller's buffer. The exported function
// first refuses the flag combinations it does not handle, then looks the code up in a constant
// table, retrying with the low word for an HRESULT that wraps a Win32 code. Only after the text,
// its ending and the buffer size have been checked does it write anything, so a failed call leaves
// the buffer untouched. Each failure returns 0 with the last error set, and success returns the
// length without the terminator.
struct Message {
  DWORD code;
  const char* text;  // without the closing "\r\n"
};

// Entries need no particular order, since the lookup scans from the top, but a code listed twice
// would yield only its first text. The HRESULT rows cast to DWORD because HRESULT is signed and a
// negative constant may not narrow inside braces. A text containing '%' is returned only to
// callers that pass FORMAT_MESSAGE_IGNORE_INSERTS.
constexpr Message kMessages[] = {
    // Win32 error codes.
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN, "Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_CANNOT_FIND_WND_CLASS, "Cannot find window class."},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists."},
    {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist."},
    {ERROR_CLASS_HAS_WINDOWS, "Class still has open windows."},
    {ERROR_INVALID_INDEX, "Invalid index."},
    {ERROR_INVALID_HOOK_HANDLE, "Invalid hook handle."},
    {ERROR_INVALID_HOOK_FILTER, "Invalid hook procedure type."},
    {ERROR_INVALID_FILTER_PROC, "Invalid hook procedure."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_INVALID_THREAD_ID, "Invalid thread identifier."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    // HRESULTs of COM and OLE Automation (those of FACILITY_WIN32 take the
    // text of their Win32 code).
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure"},
    {static_cast<DWORD>(E_NOTIMPL), "Not implemented"},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error"},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), "Class does not support aggregation (or class object is remote)"},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), "ClassFactory cannot supply requested class"},
    {static_cast<DWORD>(REGDB_E_READREGDB), "Could not read key from registry"},
    {static_cast<DWORD>(REGDB_E_WRITEREGDB), "Could not write key to registry"},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered"},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
    {static_cast<DWORD>(CO_E_CLASSSTRING), "Invalid class string"},
    {static_cast<DWORD>(CO_E_DLLNOTFOUND), "DLL for class not found"},
    {static_cast<DWORD>(CO_E_ERRORINDLL), "Error in the DLL"},
    {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
    {static_cast<DWORD>(DISP_E_UNKNOWNINTERFACE), "Unknown interface."},
    {static_cast<DWORD>(DISP_E_MEMBERNOTFOUND), "Member not found."},
    {static_cast<DWORD>(DISP_E_PARAMNOTFOUND), "Parameter not found."},
    {static_cast<DWORD>(DISP_E_TYPEMISMATCH), "Type mismatch."},
    {static_cast<DWORD>(DISP_E_UNKNOWNNAME), "Unknown name."},
    {static_cast<DWORD>(DISP_E_NONAMEDARGS), "No named arguments."},
    {static_cast<DWORD>(DISP_E_BADVARTYPE), "Bad variable type."},
    {static_cast<DWORD>(DISP_E_EXCEPTION), "Exception occurred."},
    {static_cast<DWORD>(DISP_E_OVERFLOW), "Out of present range."},
    {static_cast<DWORD>(DISP_E_BADINDEX), "Invalid index."},
    {static_cast<DWORD>(DISP_E_UNKNOWNLCID), "Unknown language."},
    {static_cast<DWORD>(DISP_E_ARRAYISLOCKED), "Memory is locked."},
    {static_cast<DWORD>(DISP_E_BADPARAMCOUNT), "Invalid number of parameters."},
    {static_cast<DWORD>(DISP_E_PARAMNOTOPTIONAL), "Parameter not optional."},
};

// Keeps the upper 16 bits, which hold the severity and facility, and drops the code in the low
// word. 0x80070005 masks to 0x80070000 and matches the constant below, while E_FAIL, 0x80004005,
// masks to 0x80000000 and does not.
constexpr DWORD kFacilityWin32Mask = 0xFFFF0000u;
constexpr DWORD kFacilityWin32 = 0x80070000u;

// Returns a pointer to a string literal, so the result stays valid for good and must not be freed.
// Null is the only sign of a miss: code 0 is an ordinary entry with a text of its own.
const char* Find(DWORD code) {
  for (const Message& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

}  // namespace

// Returns the number of characters written, not counting the terminating null, or 0 on failure.
// The last error is set only on failure, so a caller should test the return value first. The text
// does not depend on dwLanguageId, and Arguments is never read because no inserts are expanded.
extern "C" DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  const bool fromModule = (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) != 0;
  // The system table has to be asked for, and a caller's own format string is refused even
  // alongside it. FORMAT_MESSAGE_FROM_HMODULE passes only with a null lpSource, and then the same
  // table answers; a specific module's messages are not searched.
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
      (fromModule && lpSource != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With this flag lpBuffer is really the address of a pointer that should receive an allocated
  // block. It must be turned away before the copy below, which would write the text over that
  // pointer.
  if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  // The full code goes first, so an HRESULT with its own row keeps that text. The fallback then
  // serves the wrapped ones: 0x80070005 misses here, is cut to 5 and finds "Access is denied."
  const char* text = Find(dwMessageId);
  // An HRESULT made from a Win32 code reads as that code.
  if (text == nullptr && (dwMessageId & kFacilityWin32Mask) == kFacilityWin32) text = Find(dwMessageId & 0xFFFFu);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Inserts such as %1 are not filled in, so a text that has them fails unless the caller asked
  // for them to be left alone, in which case they are copied literally.
  if ((dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && std::strchr(text, '%') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The width bits are compared as a whole: only when all of them are set does the line break give
  // way to a single space. Any other width value is ignored and the text still ends in "\r\n".
  const char* ending = (dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK ? " " : "\r\n";
  const size_t length = std::strlen(text) + std::strlen(ending);
  // The extra 1 is for the terminator, which nSize must cover too. "Access is denied." has 17
  // characters, so with "\r\n" length is 19 and nSize must be at least 20.
  if (lpBuffer == nullptr || length + 1 > nSize) {
    // A null buffer with a nonzero size is a bad argument; a size of 0, or a real buffer that is
    // too short, is reported as insufficient space. The text is never truncated to fit.
    SetLastError(nSize == 0 || lpBuffer != nullptr ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memcpy(lpBuffer, text, std::strlen(text));
  // The + 1 copies the ending's own null, which terminates the whole string; the copy before it
  // leaves the text unterminated.
  std::memcpy(lpBuffer + std::strlen(text), ending, std::strlen(ending) + 1);
  return static_cast<DWORD>(length);
}
