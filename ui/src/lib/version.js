// The application's version, from the repository's VERSION file at build time.
export const APP_VERSION = __APP_VERSION__;
