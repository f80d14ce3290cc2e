#include "bridge/lifecycle.h"

#include "platform/signals.h"

namespace saldex::bridge {

void startUp(app::Service& service, Autostart autostart) {
    service.post([svc = &service, autostart] {
        if (autostart == Autostart::Ensure) svc->ensureDefaultAutostart();
        svc->init();
    });
}

void shutDownOnTermination(app::Service& service) {
    platform::waitForTerminationSignal();
    service.shutdown();
}

}  // namespace saldex::bridge
