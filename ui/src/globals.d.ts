// Values the build writes into the code (vite.config.js `define`).

/** The application's version, from the repository's VERSION file. */
declare const __APP_VERSION__: string;
/** The host the update check reads its release description from; empty when the build names none. */
declare const __UPDATE_HOST__: string | undefined;
