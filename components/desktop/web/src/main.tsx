import { render } from 'preact';
import './styles.css';
import { installDragLockdown } from './lockdown';
import { connectShell } from './shell';
import { Root } from './views/Root';

const mount = document.getElementById('app');
if (!mount) throw new Error('desktop_mount_target_missing');
installDragLockdown(document);
render(<Root shell={connectShell()} />, mount);
