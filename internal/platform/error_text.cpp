#include "platform/error_text.h"

#include <asio/error.hpp>

#include <string>
#include <utility>

#ifdef _WIN32
#include "platform/utf16_windows.h"
#endif

namespace saldex::platform {

namespace {

// Asio's sockets report in a category of their own that maps to no portable condition:
// its values are errno values on POSIX and Windows error codes on Windows.
std::error_code portable(const std::error_code& ec) {
#ifdef _WIN32
    // mingw's runtime maps no Windows code to a portable condition: these are the ones
    // the agent meets.
    static const std::pair<int, std::errc> windowsCodes[] = {
        {WSAECONNREFUSED, std::errc::connection_refused}, {WSAETIMEDOUT, std::errc::timed_out},
        {ERROR_SEM_TIMEOUT, std::errc::timed_out},        {WSAECONNRESET, std::errc::connection_reset},
        {WSAECONNABORTED, std::errc::connection_aborted}, {WSAEHOSTUNREACH, std::errc::host_unreachable},
        {WSAENETUNREACH, std::errc::network_unreachable}, {WSAENETDOWN, std::errc::network_down},
        {WSAEADDRINUSE, std::errc::address_in_use},       {WSAEADDRNOTAVAIL, std::errc::address_not_available},
        {WSAEACCES, std::errc::permission_denied},        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_FILE_EXISTS, std::errc::file_exists},      {ERROR_ALREADY_EXISTS, std::errc::file_exists},
        {ERROR_DISK_FULL, std::errc::no_space_on_device}, {ERROR_BAD_EXE_FORMAT, std::errc::executable_format_error},
        {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
        {ERROR_OPERATION_ABORTED, std::errc::operation_canceled},
    };
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
        for (const auto& [code, cond] : windowsCodes) {
            if (ec.value() == code) return std::make_error_code(cond);
        }
        return {ec.value(), std::system_category()};
    }
    return ec;
#else
    if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::generic_category()};
    return ec;
#endif
}

}  // namespace

std::string errorText(const std::error_code& raw) {
    static const std::pair<std::errc, const char*> known[] = {
        {std::errc::connection_refused, "spojení odmítnuto"},
        {std::errc::timed_out, "vypršel časový limit"},
        {std::errc::connection_reset, "spojení přerušila protistrana"},
        {std::errc::broken_pipe, "spojení přerušila protistrana"},
        {std::errc::connection_aborted, "spojení bylo přerušeno"},
        {std::errc::host_unreachable, "počítač je nedostupný"},
        {std::errc::network_unreachable, "síť je nedostupná"},
        {std::errc::network_down, "síť je nedostupná"},
        {std::errc::address_in_use, "adresa je už používána"},
        {std::errc::address_not_available, "adresa není k dispozici"},
        {std::errc::no_such_file_or_directory, "soubor nebo složka neexistuje"},
        {std::errc::permission_denied, "přístup odepřen"},
        {std::errc::operation_not_permitted, "přístup odepřen"},
        {std::errc::file_exists, "soubor už existuje"},
        {std::errc::not_a_directory, "v cestě je soubor místo složky"},
        {std::errc::is_a_directory, "je to složka, ne soubor"},
        {std::errc::no_space_on_device, "na disku není místo"},
        {std::errc::read_only_file_system, "disk je jen pro čtení"},
        {std::errc::too_many_files_open, "příliš mnoho otevřených souborů"},
        {std::errc::not_enough_memory, "nedostatek paměti"},
        {std::errc::executable_format_error, "soubor není spustitelný program"},
        {std::errc::operation_canceled, "operace byla zrušena"},
    };
    if (!raw) return "bez chyby";
    if (raw == asio::error::eof) return "spojení ukončila protistrana";
    const std::error_code ec = portable(raw);
    for (const auto& [cond, text] : known) {
        if (ec == cond) return text;
    }
#ifdef _WIN32
    if (ec.category() == std::system_category()) return systemMessage(static_cast<DWORD>(ec.value()));
#endif
    return "chyba systému č. " + std::to_string(ec.value());
}

std::string errnoText(int err) { return errorText(std::error_code(err, std::generic_category())); }

}  // namespace saldex::platform
