/*
 * Opens items through the Windows shell, with this process's rights or with those of the running
 * desktop, and shows an item selected in its folder. While a recorder is set, these three calls
 * only hand it an action name and the path and return its answer. The calls that use COM need it
 * initialised on the calling thread.
 */
#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <utility>

#include "platform/shell.h"
#include "platform/win32/long_path_win32.h"

namespace velmora::platform {
namespace {

// Releases a COM interface at scope end; interfaces go in reverse order of acquisition.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (p_ != nullptr) p_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    // For a ComRef that is still empty: an earlier pointer would be overwritten without a Release.
    T** Out() { return &p_; }
    void** OutVoid() { return reinterpret_cast<void**>(&p_); }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }

private:
    T* p_ = nullptr;
};

// A call can succeed and still hand back null, as FindWindowSW does with S_FALSE when it finds no
// window.
bool Ok(HRESULT hr, const void* pointer) { return SUCCEEDED(hr) && pointer != nullptr; }

ShellRecorder& Recorder() {
    static ShellRecorder recorder;
    return recorder;
}

}  // namespace

void SetShellRecorder(ShellRecorder recorder) { Recorder() = std::move(recorder); }

// Walks from the shell's window list to the desktop window, its browser, view and folder view, and
// so to the application object living in the Explorer process. ShellExecute called on that object
// runs there, so the item opens with Explorer's rights, not with this process's. A missing link in
// the chain, such as no running desktop, ends in false.
bool ShellOpenUnelevated(std::wstring_view path) {
    if (Recorder()) return Recorder()("open-unelevated", path);
    ComRef<IShellWindows> windows;
    if (!Ok(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.OutVoid()),
            windows.Get())) {
        return false;
    }
    VARIANT empty1;
    VARIANT empty2;
    ::VariantInit(&empty1);
    ::VariantInit(&empty2);
    long hwnd = 0;
    ComRef<IDispatch> desktop;
    if (!Ok(windows->FindWindowSW(&empty1, &empty2, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.Out()),
            desktop.Get())) {
        return false;
    }
    ComRef<IServiceProvider> provider;
    if (!Ok(desktop->QueryInterface(IID_IServiceProvider, provider.OutVoid()), provider.Get())) return false;
    ComRef<IShellBrowser> browser;
    if (!Ok(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.OutVoid()), browser.Get())) {
        return false;
    }
    ComRef<IShellView> view;
    if (!Ok(browser->QueryActiveShellView(view.Out()), view.Get())) return false;
    ComRef<IDispatch> background;
    if (!Ok(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.OutVoid()), background.Get())) return false;
    ComRef<IShellFolderViewDual> folderView;
    if (!Ok(background->QueryInterface(IID_IShellFolderViewDual, folderView.OutVoid()), folderView.Get())) return false;
    ComRef<IDispatch> application;
    if (!Ok(folderView->get_Application(application.Out()), application.Get())) return false;
    ComRef<IShellDispatch2> shell;
    if (!Ok(application->QueryInterface(IID_IShellDispatch2, shell.OutVoid()), shell.Get())) return false;

    const std::wstring text(path);
    BSTR file = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (file == nullptr) return false;
    VARIANT arguments;
    VARIANT directory;
    VARIANT operation;
    VARIANT show;
    ::VariantInit(&arguments);
    ::VariantInit(&directory);
    ::VariantInit(&operation);
    ::VariantInit(&show);
    operation.vt = VT_BSTR;
    operation.bstrVal = ::SysAllocString(L"open");
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    // Stands as the result if the verb string could not be allocated. `arguments` and `directory`
    // stay VT_EMPTY, which means not given.
    HRESULT hr = E_OUTOFMEMORY;
    if (operation.bstrVal != nullptr) hr = shell->ShellExecute(file, arguments, directory, operation, show);
    ::VariantClear(&operation);
    ::SysFreeString(file);
    return SUCCEEDED(hr);
}

bool ShellOpenDirect(std::wstring_view path) {
    if (Recorder()) return Recorder()("open", path);
    // A string_view need not end in a zero, which lpFile requires; `text` must outlive the call.
    const std::wstring text(path);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialog appears, and the call finishes its work before returning, which a thread
    // without a message loop needs.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = text.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ::ShellExecuteExW(&info) != FALSE;
}

bool ShellRevealItem(std::wstring_view path) {
    if (Recorder()) return Recorder()("reveal", path);
    const std::wstring text(path);
    PIDLIST_ABSOLUTE item = nullptr;
    if (FAILED(::SHParseDisplayName(text.c_str(), nullptr, &item, 0, nullptr)) || item == nullptr) return false;
    // With a count of 0, `item` is the item to select: its parent folder opens with it selected.
    const HRESULT hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::CoTaskMemFree(item);
    return SUCCEEDED(hr);
}

int RunProgram(const LaunchRequest&) { return -1; }

void SetLauncher(Launcher) {}

}  // namespace velmora::platform
