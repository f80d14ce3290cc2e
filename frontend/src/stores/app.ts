import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import type { FrontVM, UpdateInfoVM } from '../models'
import { useBridge } from './bridge'

// The program itself: its version, the update it is offered, quitting it.
export const useApp = defineStore('app', () => {
  const bridge = useBridge()

  const update = ref<UpdateInfoVM | null>(null)
  const version = ref('')
  // The page runs in a browser (the browser front), which opens the service's pages itself.
  const inBrowser = computed(() => bridge.inBrowser)
  // What this front offers; null until known.
  const front = ref<FrontVM | null>(null)

  async function loadFront(): Promise<void> {
    try {
      front.value = await bridge.frontInfo()
    } catch {
      // Then the page offers what the agent itself opens.
    }
  }

  async function loadVersion(): Promise<void> {
    try {
      version.value = await bridge.appVersion()
    } catch {
      // No version badge then.
    }
  }

  async function checkForUpdate(): Promise<void> {
    try {
      const info = await bridge.checkForUpdate()
      if (info.status === 'update_required' || info.status === 'update_available') update.value = info
    } catch {
      // An unanswered check means that no update is offered.
    }
  }

  async function doUpdate(): Promise<void> {
    const offered = update.value
    if (!offered) return
    await bridge.openUpdateURL(offered.updateUrl)
    if (offered.status === 'update_required') await bridge.quitApp()
    else update.value = null
  }

  function dismissUpdate(): void {
    update.value = null
  }

  function quitApp(): Promise<void> {
    return bridge.quitApp()
  }

  return { update, version, inBrowser, front, loadFront, loadVersion, checkForUpdate, doUpdate, dismissUpdate, quitApp }
})
