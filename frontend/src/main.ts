import { createApp } from 'vue'
import App from './App.vue'
import { Bridge, pageTransport } from './bridge'
import { createAgentPinia } from './stores/bridge'
import { toastUncaught, useToasts } from './stores/toasts'
import './styles/font.css'
import './styles/base.css'

const pinia = createAgentPinia(new Bridge(pageTransport(window)))
const app = createApp(App).use(pinia)
app.config.errorHandler = toastUncaught(useToasts(pinia))
app.mount('#app')
