import { defineConfig } from 'vite';

// Files load from the server root ("/assets/..."), so every client-side route
// below the admin path gets a page whose scripts resolve.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    sourcemap: false,
    target: 'es2020',
    reportCompressedSize: false,
  },
});
