// A console test driver for the Windows shell: finds windows by class (and caption),
// reports their state and posts messages and key presses to them, so that a test script
// under wine can drive the tray, its menu and the file dialog as a user would.
//
//   windriver find CLASS                      exit 0 when the window exists; prints hwnd and pid
//   windriver state CLASS                     visible=0|1 iconic=0|1 foreground=0|1
//   windriver rect CLASS [CHILDCLASS]         left top right bottom of the window (or its first
//                                             visible descendant of that class), screen coordinates
//   windriver settext CLASS CHILDCLASS TEXT   sets the text of its first visible CHILDCLASS
//                                             (WM_SETTEXT): typing through X loses letters
//                                             that are not on the keyboard map now and then
//   windriver post CLASS MSG WPARAM LPARAM    PostMessageW; numbers in C notation (0x8001)
//   windriver wait CLASS [SECONDS]            polls until the window exists (default 10 s)
//   windriver gone CLASS [SECONDS]            polls until it no longer exists (default 10 s)
//   windriver menu KEY...                     waits for the popup menu (#32768), then posts
//                                             each key to it: dn, up, ret, esc
//
// CLASS may be written CLASS|CAPTION to match the caption too. Exit status: 0 done,
// 1 not found or timed out, 2 wrong usage.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int usage() {
    std::fputs("usage: windriver find|state|rect|settext|post|wait|gone CLASS[|CAPTION] ...\n"
               "       windriver menu dn|up|ret|esc...\n",
               stderr);
    return 2;
}

// A top-level window, or a message-only one (Windows finds those only under HWND_MESSAGE).
HWND findWindow(const std::wstring& target) {
    auto bar = target.find(L'|');
    std::wstring cls = target.substr(0, bar);
    std::wstring caption = bar == std::wstring::npos ? L"" : target.substr(bar + 1);
    const wchar_t* title = bar == std::wstring::npos ? nullptr : caption.c_str();
    if (HWND h = FindWindowW(cls.c_str(), title)) return h;
    return FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), title);
}

bool waitFor(const std::wstring& target, double seconds, bool present) {
    ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    for (;;) {
        if ((findWindow(target) != nullptr) == present) return true;
        if (GetTickCount64() >= until) return false;
        Sleep(100);
    }
}

struct ChildSearch {
    const wchar_t* cls;
    HWND found;
};

BOOL CALLBACK visitChild(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<ChildSearch*>(lp);
    wchar_t name[128];
    if (IsWindowVisible(h) && GetClassNameW(h, name, 128) && _wcsicmp(name, s->cls) == 0) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

unsigned long long number(const wchar_t* s) { return std::wcstoull(s, nullptr, 0); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Plain "\n" line ends, which the shell script reads without stripping a "\r".
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) return usage();
    std::wstring cmd = argv[1];

    if (cmd == L"menu") {
        // The menu appears a moment after the right click or WM_CONTEXTMENU that opens it.
        if (!waitFor(L"#32768", 10, true)) {
            std::fputs("windriver: no popup menu (#32768) within 10 s\n", stderr);
            return 1;
        }
        HWND menu = findWindow(L"#32768");
        for (int i = 2; i < argc; i++) {
            std::wstring key = argv[i];
            WPARAM vk = key == L"dn"    ? VK_DOWN
                        : key == L"up"  ? VK_UP
                        : key == L"ret" ? VK_RETURN
                        : key == L"esc" ? VK_ESCAPE
                                        : 0;
            if (vk == 0) return usage();
            PostMessageW(menu, WM_KEYDOWN, vk, 0);
            PostMessageW(menu, WM_KEYUP, vk, 0xC0000000);
            Sleep(50);
        }
        return 0;
    }

    if (argc < 3) return usage();
    std::wstring target = argv[2];
    if (cmd == L"wait" || cmd == L"gone") {
        double seconds = argc > 3 ? std::wcstod(argv[3], nullptr) : 10;
        if (waitFor(target, seconds, cmd == L"wait")) return 0;
        std::fprintf(stderr, "windriver: window %ls %s after %g s\n", target.c_str(),
                     cmd == L"wait" ? "did not appear" : "is still there", seconds);
        return 1;
    }

    if (cmd != L"find" && cmd != L"state" && cmd != L"rect" && cmd != L"settext" && cmd != L"post") return usage();
    if ((cmd == L"post" && argc != 6) || (cmd == L"settext" && argc != 5)) return usage();
    HWND h = findWindow(target);
    if (!h) {
        std::fprintf(stderr, "windriver: no window %ls\n", target.c_str());
        return 1;
    }
    if (cmd == L"find") {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        std::printf("hwnd=%p pid=%lu\n", static_cast<void*>(h), static_cast<unsigned long>(pid));
    } else if (cmd == L"state") {
        std::printf("visible=%d iconic=%d foreground=%d\n", IsWindowVisible(h) ? 1 : 0, IsIconic(h) ? 1 : 0,
                    GetForegroundWindow() == h ? 1 : 0);
    } else if (cmd == L"rect" || cmd == L"settext") {
        if (argc > 3) {
            ChildSearch s{argv[3], nullptr};
            EnumChildWindows(h, visitChild, reinterpret_cast<LPARAM>(&s));
            if (!s.found) {
                std::fprintf(stderr, "windriver: %ls has no visible %ls inside\n", target.c_str(), argv[3]);
                return 1;
            }
            h = s.found;
        }
        if (cmd == L"settext") {
            DWORD_PTR result = 0;
            if (!SendMessageTimeoutW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]), SMTO_ABORTIFHUNG, 5000, &result) ||
                !result) {
                std::fprintf(stderr, "windriver: WM_SETTEXT failed (%lu)\n", GetLastError());
                return 1;
            }
            return 0;
        }
        RECT r;
        GetWindowRect(h, &r);
        std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    } else {
        auto msg = static_cast<UINT>(number(argv[3]));
        if (!PostMessageW(h, msg, static_cast<WPARAM>(number(argv[4])), static_cast<LPARAM>(number(argv[5])))) {
            std::fprintf(stderr, "windriver: PostMessage failed (%lu)\n", GetLastError());
            return 1;
        }
    }
    return 0;
}
