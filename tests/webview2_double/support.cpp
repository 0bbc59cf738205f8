// The journal, the chosen failures, the apartment check and the deferred completion handlers.
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "double.hpp"

namespace tsb::webview2_double {
namespace {

// The variable as the process has it now, so a test may change it between calls.
std::optional<std::wstring> environmentVariable(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (needed < value.size()) {
      value.resize(needed);
      return value;
    }
    value.resize(needed);  // too small: `needed` counts the terminator
  }
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::mutex journalMutex;

// Pending deferred calls by thread and timer: timer ids are only unique per thread.
std::mutex deferredMutex;
std::map<std::pair<DWORD, UINT_PTR>, std::function<void()>> deferred;

void CALLBACK runDeferred(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  std::function<void()> call;
  {
    std::lock_guard lock(deferredMutex);
    const auto found = deferred.find({GetCurrentThreadId(), timer});
    if (found == deferred.end()) return;
    call = std::move(found->second);
    deferred.erase(found);
  }
  call();
}

}  // namespace

void journal(std::string_view line) {
  const auto path = environmentVariable(L"TSB_WEBVIEW2_JOURNAL");
  if (!path || path->empty()) return;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(journalMutex);
  const HANDLE file =
      CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

HRESULT journalFailure(const std::string& line, HRESULT hr) {
  journal(line + " failed");
  return hr;
}

HRESULT notImplemented(const char* method) {
  journal(std::string("notimpl ") + method);
  return E_NOTIMPL;
}

std::string journalText(const wchar_t* text) {
  if (text == nullptr) return "null";
  std::string out;
  for (const char c : utf8(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string failureMode() { return utf8(environmentVariable(L"TSB_WEBVIEW2_FAIL").value_or(L"")); }

HRESULT singleThreadedApartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (const HRESULT hr = CoGetApartmentType(&type, &qualifier); FAILED(hr)) return hr;
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? S_OK : RPC_E_CHANGED_MODE;
}

bool defer(std::function<void()> call) {
  // Registered under the lock, so the timer (which fires on this thread, later) always finds its call.
  std::lock_guard lock(deferredMutex);
  const UINT_PTR timer = SetTimer(nullptr, 0, 0, runDeferred);
  if (timer == 0) return false;
  deferred[{GetCurrentThreadId(), timer}] = std::move(call);
  return true;
}

}  // namespace tsb::webview2_double
