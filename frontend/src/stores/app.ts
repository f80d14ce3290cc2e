import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { UpdateInfoVM } from '../models'
import { useBridge } from './bridge'

// The program itself: its version, the update it is offered, quitting it.
export const useApp = defineStore('app', () => {
  const bridge = useBridge()

  const update = ref<UpdateInfoVM | null>(null)
  const version = ref('')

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

  return { update, version, loadVersion, checkForUpdate, doUpdate, dismissUpdate, quitApp }
})
