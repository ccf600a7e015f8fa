// Placeholder until the real front-end is built into this folder.
const app = document.getElementById("app");
if (app) app.textContent = `Quarvel ${new Date().getFullYear()}`;
