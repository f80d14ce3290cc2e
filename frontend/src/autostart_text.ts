// The settings' autostart line names the system the agent runs on: the page is always
// shown on that machine (in the agent's window or a browser on 127.0.0.1).
export function autostartText(userAgent: string): string {
  if (userAgent.includes('Windows')) return 'Agent se spustí automaticky po přihlášení do Windows (do system tray).'
  if (userAgent.includes('Linux')) return 'Agent se spustí automaticky po přihlášení do Linuxu (do oznamovací oblasti).'
  return 'Agent se spustí automaticky po přihlášení do systému (do oznamovací oblasti).'
}
