#pragma once

// WebView2 for the desktop shell: the runtime check, the loader DLL beside the program and
// the COM plumbing its asynchronous API needs (a reference holder and callback objects).

#include <windows.h>
#include <objidl.h>
// The SDK's header includes "EventToken.h"; the build gives it a forwarding header for
// mingw-w64's lower-case eventtoken.h (see CMakeLists.txt).
#include <WebView2.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace saldex::shell::win {

// Holds one reference to a COM object.
template <class T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller owns.
    explicit ComRef(T* owned) : p_(owned) {}
    ComRef(const ComRef& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComRef() { reset(); }

    // Another reference to an object the caller does not own.
    static ComRef borrow(T* p) {
        if (p) p->AddRef();
        return ComRef(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out parameter: drops what this holds.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) p->Release();
    }
    template <class U>
    ComRef<U> query(const IID& iid) const {
        ComRef<U> out;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* p_ = nullptr;
};

// A COM callback object of one of WebView2's handler interfaces, calling fn.
template <class Interface, class... Args>
class Handler final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
};

template <class Interface, class Method>
struct HandlerOf;
template <class Interface, class C, class... Args>
struct HandlerOf<Interface, HRESULT (STDMETHODCALLTYPE C::*)(Args...)> {
    using type = Handler<Interface, Args...>;
};

// handler<ICoreWebView2NavigationStartingEventHandler>(IID_…, [](ICoreWebView2*, …Args*) { … }).
template <class Interface, class Fn>
ComRef<Interface> handler(const IID& iid, Fn fn) {
    using H = typename HandlerOf<Interface, decltype(&Interface::Invoke)>::type;
    return ComRef<Interface>(new H(iid, std::move(fn)));
}

// The installed WebView2 Runtime's version, read where its installer documents it (the
// machine-wide keys of both registry views, then the user's); nothing when none is installed.
std::optional<std::wstring> webView2RuntimeVersion();
// The same for one key: its value "pv" when that names an installed runtime.
std::optional<std::wstring> webView2RuntimeVersionAt(HKEY root, const std::wstring& key);

// CreateCoreWebView2EnvironmentWithOptions of the WebView2Loader.dll shipped beside the
// program, loaded from that folder only; an error when the DLL or the function is missing.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                     ICoreWebView2EnvironmentOptions* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
core::Result<CreateEnvironmentFn> loadWebView2Loader();

// Where the web view keeps its profile: %LOCALAPPDATA%\SaldexAgent\WebView2.
std::wstring webViewDataFolder();

// A failed HRESULT for people: "chyba 0x80070002".
std::string hresultText(HRESULT hr);

// A COM string the callee allocated, as UTF-8, freed.
std::string takeCoString(LPWSTR s);

}  // namespace saldex::shell::win
