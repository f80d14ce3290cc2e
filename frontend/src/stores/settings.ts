import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { SettingsVM } from '../models'
import { useBridge } from './bridge'
import { useToasts } from './toasts'

export const useSettings = defineStore('settings', () => {
  const bridge = useBridge()
  const toasts = useToasts()

  const settings = ref<SettingsVM | null>(null)

  async function loadSettings(): Promise<void> {
    try {
      settings.value = await bridge.getSettings()
    } catch (e) {
      toasts.failed(e, 'Nepodařilo se načíst nastavení.')
    }
  }

  async function setAutostart(on: boolean): Promise<void> {
    try {
      await bridge.setAutostart(on)
      if (settings.value) settings.value.autostart = on
    } catch (e) {
      toasts.failed(e, 'Nepodařilo se změnit automatické spuštění.')
      await loadSettings()
    }
  }

  return { settings, loadSettings, setAutostart }
})
