import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { Bridge, pageTransport } from './bridge'
import { agentKey, bridgeKey, defineAgentStore, errorText } from './store'
import './styles/font.css'
import './styles/base.css'

const bridge = new Bridge(pageTransport(window))
const pinia = createPinia()
const app = createApp(App).use(pinia)
const store = defineAgentStore(bridge)(pinia)
app.provide(agentKey, store).provide(bridgeKey, bridge)
// Actions that pass a failure on (sign-out, the update notice) still tell the user.
app.config.errorHandler = (err) => {
  store.pushToast('error', errorText(err, 'Akce se nezdařila.'))
}
app.mount('#app')
