import { createApp } from 'vue'
import App from './App.vue'
import { Bridge, pageTransport, type HostCallbacks } from './bridge'
import { createAgentPinia } from './stores/bridge'
import { toastUncaught, useToasts } from './stores/toasts'
import './styles/font.css'
import './styles/base.css'
import { saveView, startView } from './view_state'

// The desktop window hands this page the view its predecessor left, and asks it for its own.
const host = window as unknown as { __saldexViewState?: unknown; __saldexBridge?: HostCallbacks }
startView(host.__saldexViewState)
const pinia = createAgentPinia(new Bridge(pageTransport(window)))
if (host.__saldexBridge) host.__saldexBridge.saveView = saveView
const app = createApp(App).use(pinia)
app.config.errorHandler = toastUncaught(useToasts(pinia))
app.mount('#app')
