// The records the app hands its pages, as the page reads them. Counters are
// decimal texts; optional parts may be null or missing in what arrives.

export type Availability =
  | 'connecting'
  | 'connected'
  | 'serviceUnavailable'
  | 'untrustedServer'
  | 'incompatibleProtocol';

export interface DesktopNotice {
  code: string;
  correlationId: string | null;
}

export interface DralvexState {
  type: string;
  contractId?: string | null;
  cancellable?: boolean;
  reason?: string;
  code?: string;
}

export interface DralvexView {
  revision: string;
  state: DralvexState;
}

export type RemoteAddress =
  | { type: 'https'; host: string; port?: number }
  | { type: 'tcp'; host: string; port: number };

export interface OperationalLocal {
  activation: string;
  observedContractId?: string | null;
  resourceHealth: string;
}

export interface OperationalRemote {
  contractId: string;
  policyGeneration?: string;
  resourceId?: string | null;
  resourceStatus?: string | null;
  reason?: string | null;
  address?: RemoteAddress | null;
  routeReady?: boolean;
  confirmedAtUnixSeconds?: string;
  freshness?: string;
}

export interface OperationalView {
  machineName?: string | null;
  local?: OperationalLocal | null;
  transport?: { state: string; lastErrorCategory?: string | null } | null;
  remote?: OperationalRemote | null;
}

export interface DesktopResourceAction {
  allowed: boolean;
  reason: string | null;
}

export interface DesktopResourceActions {
  editMetadata: DesktopResourceAction;
  editRoute: DesktopResourceAction;
  pause: DesktopResourceAction;
  resume: DesktopResourceAction;
  delete: DesktopResourceAction;
  restore: DesktopResourceAction;
}

export type OriginScheme = 'http' | 'https' | 'tcp';

export interface DesktopResourceConfiguration {
  revisionNumber: string;
  label: string;
  originScheme: OriginScheme;
  originHost: string;
  originPort: number;
}

export interface DesktopResourceItem {
  resourceId: string;
  displayName: string;
  description: string | null;
  intent: string;
  generation: string;
  desiredRevisionNumber: string;
  currentRevisionNumber: string | null;
  publicHost: string;
  configuration: DesktopResourceConfiguration;
  actions: DesktopResourceActions;
  pending: boolean;
  publication: { state: string; errorCode: string | null } | null;
  policy: { status: string; reason: string | null } | null;
  deploymentStatus: string | null;
  restrictionPending: boolean;
}

export interface DesktopResourceNamespace {
  generation: string;
  currentRevisionNumber: string | null;
  desiredRevisionNumber: string;
  currentLabel: string | null;
  desiredLabel: string;
  transitionPhase: string | null;
}

export interface DesktopPendingOperation {
  operationId: string;
  phase: string;
  resultCode: string | null;
}

export interface DesktopSubmission {
  requestId: string;
  outcome: 'pending' | 'applied' | 'rejected' | 'unconfirmed';
  code: string | null;
}

export interface DesktopResources {
  lastSubmission: DesktopSubmission | null;
  online: boolean;
  capable: boolean;
  projectionGeneration: string;
  confirmedAtUnixSeconds: string | null;
  subjectKind: string | null;
  subjectId: string | null;
  namespace: DesktopResourceNamespace | null;
  canConfigureNamespace: boolean;
  createAction: DesktopResourceAction | null;
  items: DesktopResourceItem[];
  nextCursor: number | null;
  pendingOperations: DesktopPendingOperation[];
  errorCode: string | null;
  selectedResourceId: string | null;
  refreshPending: boolean;
  needsRefresh: boolean;
  createPending: boolean;
}

export interface DesktopSnapshot {
  sequence: string;
  availability: Availability | string;
  requestPending: boolean;
  desktopUpdateAvailable: boolean;
  notice: DesktopNotice | null;
  dralvex: DralvexView | null;
  operational: OperationalView | null;
  resources: DesktopResources | null;
}

export type AuxiliarySection = 'diagnostics' | 'settings' | 'resources' | 'enrollment';

export interface AuxiliaryTarget {
  section: AuxiliarySection;
  resourceId?: string | null;
  create?: boolean;
}

export interface ShellContext {
  mode: string;
  surface: 'main' | 'auxiliary';
  version: string;
  target: AuxiliaryTarget;
  maxFlyoutHeight: number;
}

export interface ResourceFormDto {
  displayName: string;
  description?: string;
  label: string;
  originScheme: OriginScheme;
  originHost: string;
  originPort: string;
}

export type DesktopAction =
  | { type: 'setResourceEditorOpen'; editorId: string; open: boolean }
  | { type: 'openDralvex'; expectedSequence: string }
  | { type: 'inspectDralvex' }
  | { type: 'refreshResources'; expectedProjectionGeneration: string }
  | { type: 'createResource'; expectedNamespaceGeneration: string; form: ResourceFormDto }
  | {
      type: 'replaceResource';
      resourceId: string;
      expectedGeneration: string;
      expectedDesiredRevisionNumber: string;
      form: ResourceFormDto;
    }
  | {
      type: 'pauseResource' | 'resumeResource' | 'deleteResource' | 'restoreResource' | 'openResource';
      resourceId: string;
      expectedGeneration: string;
    };

export interface DesktopActionResult {
  requestId: string;
}

export type ShellAction =
  | { type: 'hideFlyout' }
  | { type: 'openAuxiliary'; target: { section: AuxiliarySection; resourceId: string | null; create: boolean } }
  | { type: 'closeAuxiliary' }
  | { type: 'auxiliaryReady' }
  | { type: 'setFlyoutContentHeight'; height: number };

export type Execute = (action: DesktopAction) => Promise<DesktopActionResult>;
export type RunShellAction = (action: ShellAction) => Promise<unknown>;
