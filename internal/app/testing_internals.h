#pragma once

// The parts of a Service, for tests and benchmarks that drive one part of a whole agent: its
// state file, session, tunnel catalogue and reports, mServer launcher and tunnel manager.

#include "app/service.h"

namespace saldex::app {

struct ServiceInternals {
    static StateStore& state(Service& s) { return s.state_; }
    static SessionKeeper& session(Service& s) { return s.session_; }
    static TunnelCatalogue& catalogue(Service& s) { return s.catalogue_; }
    static TunnelReports& reports(Service& s) { return s.reports_; }
    static MserverLauncher& mservers(Service& s) { return s.mservers_; }
    static tunnel::Manager& tunnels(Service& s) { return *s.tunnels_; }
    // The start-up's restore of the remembered tunnels, on the caller's thread.
    static void reconnectTunnels(Service& s) { s.reconnectTunnels(); }
};

}  // namespace saldex::app
