// Stands in for the page until it is built: asks the shell for its context.
const ipc = window.__VPNTOLVEK_IPC__;
if (ipc) {
  ipc.receive = () => {};
  ipc.post(JSON.stringify({ kind: 'invoke', id: 1, command: 'get_shell_context', args: {} }));
}
