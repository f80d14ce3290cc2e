import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  // The shell serves the pages from its own scheme or a loopback port under any path,
  // so every asset must be addressed relative to index.html.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // No data: URIs: the Content-Security-Policy allows assets from 'self' only.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
  },
})
