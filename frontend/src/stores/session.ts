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
  // The service refused the kept session: every call fails until the user signs in again.
  const refused = ref(false)

  async function init(): Promise<void> {
    bridge.onAuthChanged((on) => {
      authenticated.value = on
      refused.value = false
      if (on) {
        toasts.dismissTopic(signInTopic)
        void companies.loadCompanies()
        void pohoda.detectAndReconcile(true)
      } else {
        companies.clearCompanies()
      }
    })
    bridge.onAuthState((state) => {
      const wasRefused = refused.value
      authenticated.value = state.authenticated
      refused.value = state.refused
      // The service took the session back after all: what it refused can be asked again.
      if (wasRefused && !state.refused && state.authenticated) void companies.loadCompanies()
    })
    bridge.onTunnelState(tunnels.applyTunnelState)
    bridge.onTunnelAttempt(tunnels.applyTunnelAttempt)
    bridge.onTunnelRegistered(tunnels.applyTunnelRegistered)
    bridge.onMserverStarted(pohoda.applyMserverStarted)
    bridge.onNotice((n) => toasts.pushToast(toastKind(n.kind), n.message, mserverStartTopic(n.message)))
    void app.checkForUpdate()
    try {
      // Asked once the agent sends this page its events, so a change sent before is not lost.
      await bridge.subscribed()
      const state = await bridge.authState()
      authenticated.value = state.authenticated
      refused.value = state.refused
      if (authenticated.value && !refused.value) {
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
        refused.value = false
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
    refused.value = false
    companies.clearCompanies()
  }

  function openRegister(): Promise<void> {
    return bridge.openRegister()
  }

  function openForgotPassword(): Promise<void> {
    return bridge.openForgotPassword()
  }

  return { ready, authenticated, refused, loggingIn, init, login, logout, openRegister, openForgotPassword }
})
