import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { Bridge, pageTransport } from './bridge'
import { agentKey, bridgeKey, defineAgentStore, toastUncaught } from './store'
import './styles/font.css'
import './styles/base.css'

const bridge = new Bridge(pageTransport(window))
const pinia = createPinia()
const app = createApp(App).use(pinia)
const store = defineAgentStore(bridge)(pinia)
app.provide(agentKey, store).provide(bridgeKey, bridge)
app.config.errorHandler = toastUncaught(store)
app.mount('#app')
