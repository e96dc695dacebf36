import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The built page is embedded in the program and served under fixed names, so the file names carry
// no content hash and every asset (font, images) stays a file of its own.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: process.env.ZORVIK_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  define: {
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_OPTIONS_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
  },
})
