import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useApp } from './app'
import { useBridge } from './bridge'
import { useCompanies } from './companies'
import { mserverStartTopic, usePohoda } from './pohoda'
import { toastKind, useToasts } from './toasts'
import { useTunnels } from './tunnels'

// A refused sign-in is untrue once the user is signed in.
const signInTopic = 'sign-in'

export const useSession = defineStore('session', () => {
  const bridge = useBridge()
  const toasts = useToasts()
  const companies = useCompanies()
  const pohoda = usePohoda()
  const tunnels = useTunnels()
  const app = useApp()

  const ready = ref(false)
  const authenticated = ref(false)
  const loggingIn = ref(false)

  async function init(): Promise<void> {
    bridge.onAuthChanged((on) => {
      authenticated.value = on
      if (on) {
        toasts.dismissTopic(signInTopic)
        void companies.loadCompanies()
        void pohoda.detectAndReconcile(true)
      } else {
        companies.clearCompanies()
      }
    })
    bridge.onTunnelState(tunnels.applyTunnelState)
    bridge.onTunnelAttempt(tunnels.applyTunnelAttempt)
    bridge.onNotice((n) => toasts.pushToast(toastKind(n.kind), n.message, mserverStartTopic(n.message)))
    void app.checkForUpdate()
    try {
      authenticated.value = await bridge.isAuthenticated()
      if (authenticated.value) {
        await companies.loadCompanies()
        void pohoda.detectAndReconcile(true)
      }
    } catch {
      // Not knowing the session is the same as being signed out: the sign-in view shows.
    } finally {
      ready.value = true
    }
  }

  async function login(username: string, password: string): Promise<void> {
    loggingIn.value = true
    try {
      await bridge.loginWithPassword(username, password)
      authenticated.value = await bridge.isAuthenticated()
      if (authenticated.value) {
        toasts.dismissTopic(signInTopic)
        await companies.loadCompanies()
      }
    } catch (e) {
      toasts.failed(e, 'Přihlášení se nezdařilo. Zkontrolujte uživatelské jméno a heslo.', signInTopic)
    } finally {
      loggingIn.value = false
    }
  }

  async function logout(): Promise<void> {
    await bridge.logout()
    authenticated.value = false
    companies.clearCompanies()
  }

  function openRegister(): Promise<void> {
    return bridge.openRegister()
  }

  function openForgotPassword(): Promise<void> {
    return bridge.openForgotPassword()
  }

  return { ready, authenticated, loggingIn, init, login, logout, openRegister, openForgotPassword }
})
