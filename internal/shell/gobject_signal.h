#pragma once

#include <glib-object.h>

#include <utility>

namespace saldex::shell {

// Connects a C++ callable to a signal; the callable lives as long as the connection.
template <class F>
gulong connectSignal(gpointer instance, const char* signal, GCallback trampoline, F fn) {
    return g_signal_connect_data(instance, signal, trampoline, new F(std::move(fn)),
                                 [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags{});
}

}  // namespace saldex::shell
