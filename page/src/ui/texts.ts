/**
 * Every user-visible text of the page. Catalan only, fixed at build time.
 * Screens read `texts.section.key` directly; counted texts come in One/Many
 * pairs and go through `pluralText`, placeholders through `fillText`.
 */
import { once } from "./once";

export const texts = deepFreeze({
  appName: "Korvanel Sync",
  common: {
    loading: "Carregant…",
    cancel: "Cancel·la",
    back: "Enrere",
    next: "Següent",
    retry: "Torna-ho a provar",
    save: "Desa",
    error: "No s'ha pogut completar l'operació. Torna-ho a provar.",
  },
  login: {
    subtitle: "Entra amb el teu compte de Korvanel",
    emailLabel: "Correu electrònic",
    emailPlaceholder: "nom@exemple.cat",
    passwordLabel: "Contrasenya",
    passwordPlaceholder: "La teva contrasenya",
    submit: "Inicia la sessió",
    error: "No s’ha pogut iniciar la sessió. Torna-ho a provar.",
  },
  setup: {
    welcomeTitle: "Et donem la benvinguda",
    welcomeBody: "Aquesta aplicació mantindrà la teva carpeta d’empreses sincronitzada automàticament. Només has de triar on vols desar-la.",
    welcomeStart: "Comença",
    switchAccount: "No ets tu? Canvia de compte",
    pickFolderTitle: "Tria una carpeta",
    pickFolderBody: "Aquí es desaran les carpetes de les empreses. Pots deixar la que et proposem.",
    pickFolderButton: "Tria la carpeta…",
    settingUpTitle: "Ho estem configurant…",
    settingUpBody: "Un moment, estem preparant el teu ordinador. No tanquis l’aplicació.",
    doneTitle: "Ja està tot a punt!",
    doneBody: "Pots tancar aquesta finestra: la sincronització continua en segon pla.",
    doneButton: "Obre Korvanel Sync",
    deviceNameLabel: "Nom d’aquest ordinador",
  },
  status: {
    changePath: "Canvia la ubicació de la carpeta",
    changePathWarning: "Canviar la ubicació aturarà la sincronització temporalment i hauràs de moure els fitxers manualment. Continua només si saps què fas.",
    ignoreRules: "Fitxers a ignorar",
    ignoreRulesHelp: "Un patró per línia. Aquests fitxers no es sincronitzaran.",
    quit: "Surt i atura la sincronització",
    quitConfirmTitle: "Vols sortir de Korvanel Sync?",
    quitConfirmBody: "La sincronització s’aturarà fins que tornis a obrir l’aplicació.",
  },
  settings: {
    title: "Configuració",
    deviceName: "Nom d’aquest ordinador",
    deviceNameHelp: "Amb aquest nom apareix el teu ordinador a Korvanel.",
    deviceNameEdit: "Canvia",
    launchOnLogin: "Obre l’aplicació en iniciar sessió",
    account: "Compte",
    logout: "Tanca la sessió",
    logoutConfirmTitle: "Tancar la sessió?",
    logoutConfirmBody: "Hauràs de tornar a entrar amb el teu compte de Korvanel.",
    reconfigure: "Torna a configurar aquest ordinador",
    reconfigureButton: "Reconfigura",
    reconfigureConfirmTitle: "Tornar a configurar aquest ordinador?",
    reconfigureConfirmBody: "S’esborrarà la configuració actual i tornaràs a la posada en marxa. Els teus fitxers no s’esborraran, però es tornaran a indexar.",
    version: "Versió",
    checkUpdates: "Comprova si hi ha actualitzacions",
    upToDate: "Tens l’última versió",
    openSyncthing: "Obre el panell de Syncthing",
    folder: "Carpeta d’empreses",
    sync: "Sincronització",
    device: "Aquest ordinador",
    app: "Aplicació",
    advanced: "Opcions avançades",
    location: "Ubicació",
  },
  nav: {
    recents: "Activitat",
    settings: "Configuració",
    openFolder: "Obre la carpeta",
    clients: "Clients",
    filterClients: "Cerca un client",
    noClients: "Encara no hi ha cap carpeta.",
    noMatch: "Cap client coincideix.",
  },
  sync: {
    notSetUp: "Pendent de configurar",
    starting: "Iniciant…",
    paused: "En pausa",
    pausedHint: "Els fitxers no es mouen fins que la reprenguis.",
    connecting: "Connectant…",
    offline: "Sense connexió",
    offlineHint: "Els canvis s’enviaran quan tornis a tenir connexió.",
    problemsOne: "1 fitxer amb problemes",
    problemsMany: "{n} fitxers amb problemes",
    problemsHint: "Revisa’ls a la carpeta.",
    syncing: "Sincronitzant",
    remainingOne: "Falta 1 fitxer",
    remainingMany: "Falten {n} fitxers",
    upToDate: "Tot al dia",
    checkedNow: "Comprovat ara mateix",
    checkedAgo: "Comprovat fa {n} min",
    pause: "Posa en pausa",
    resume: "Reprèn",
  },
  recents: {
    title: "Activitat",
    today: "Avui",
    yesterday: "Ahir",
    empty: "Encara no hi ha activitat",
    emptyHint: "Quan s’afegeixi un fitxer a la carpeta d’empreses, apareixerà aquí.",
    retention: "Els últims 30 dies.",
    loadMore: "Carrega’n més",
    loadError: "No s’ha pogut carregar l’activitat.",
    system: "Sistema",
  },
  file: {
    syncError: "No s’ha pogut sincronitzar",
    conflict: "Hi ha dues versions",
    noticeError: "Error en l’avís",
    notNotified: "Sense avís",
    noClient: "Sense client",
    downloading: "Baixant…",
    uploading: "Pujant…",
    queued: "En espera",
    waitingUpload: "S’enviarà en connectar",
    scheduled: "S’enviarà aviat",
    sending: "Enviant-se",
    sent: "Enviat",
    delivered: "Notificat",
    mailOff: "Avisos desactivats",
    backlog: "Sense avís",
    synced: "Al dia",
    modified: "Modificat",
    deleted: "Eliminat",
    ignored: "No es sincronitza aquí",
    open: "Obre",
    reveal: "Mostra a la carpeta",
    notifyAgain: "Avisa el client",
    incoming: "Arribant del servidor",
    sendNow: "Envia ara",
    delete: "Elimina",
    held: "En pausa",
    exclude: "Treu de l’enviament",
    syncPaused: "Sincronització en pausa",
  },
  update: {
    ready: "Hi ha una versió nova",
    readyHint: "S’instal·larà quan tanquis la finestra.",
    restart: "Reinicia ara",
  },
  notify: {
    title: "Avisar el client",
    body: "S’enviarà un correu sobre «{name}» a:",
    loading: "Comprovant a qui s’enviarà…",
    send: "Envia l’avís",
    sentOne: "Avís enviat a 1 persona.",
    sentMany: "Avís enviat a {n} persones.",
    noRecipients: "Aquest client no té cap persona amb un correu vàlid.",
    inProgress: "Ja s’està enviant un avís a aquest client. Torna-ho a provar d’aquí a un moment.",
    notEligible: "Aquest fitxer ja s’ha avisat o està a punt de fer-ho.",
    failed: "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar.",
    sendNowTitle: "Enviar l’avís ara?",
    sendNowSent: "Avís enviat.",
    sendNowFailed: "No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts.",
    sendNowNothing: "Ja no hi havia res pendent d’enviar.",
    sendNowBodyOne: "El client rebrà ara el correu amb el fitxer nou, sense esperar.",
    sendNowBodyMany: "El client rebrà ara el correu amb els {n} fitxers nous, sense esperar.",
    notSent: {
      no_members: "No s’ha enviat: el client no té ningú a qui avisar.",
      notifications_disabled: "No s’ha enviat: els avisos als clients estan desactivats.",
      all_invalid_emails: "No s’ha enviat: cap adreça de correu del client és vàlida.",
      send_failed: "No s’ha pogut enviar el correu. Torna-ho a provar amb «Avisa el client».",
      all_deleted: "No s’ha enviat: els fitxers ja no hi són.",
      other: "No s’ha enviat el correu.",
    },
  },
  folder: {
    empty: "Aquesta carpeta és buida",
    emptyHint: "Arrossega fitxers aquí per afegir-los.",
    dropHere: "Deixa anar per copiar-ho a «{name}»",
    copiedOne: "1 fitxer copiat a «{name}».",
    copiedMany: "{n} fitxers copiats a «{name}».",
    loadError: "No s’ha pogut llegir la carpeta.",
    items: "{n} elements",
    itemsOne: "1 element",
    syncPaused: "La sincronització està en pausa: els fitxers nous no surten d’aquest ordinador ni s’avisa ningú.",
  },
  waiting: {
    at: "cap a les {time}",
    atDay: "el {date} cap a les {time}",
    title: "Per enviar al client",
    titleClient: "Per enviar a {client}",
    leaves: "S’enviarà {when}",
    inClock: "d’aquí a {time}",
    sendingNow: "S’està enviant…",
    sendingButton: "Enviant…",
    progressLabel: "Temps fins a l’enviament automàtic",
    pause: "Pausa",
    paused: "En pausa. Sortirà en prémer «Envia ara», o {when}.",
    preparing: "Preparant l’enviament…",
    pauseFailed: "No s’ha pogut posar en pausa.",
    excluded: "Ja no s’enviarà aquest fitxer.",
    excludeFailed: "No s’ha pogut treure de l’enviament.",
  },
  delete: {
    titleOne: "Vols eliminar «{name}»?",
    titleMany: "Vols eliminar {n} fitxers?",
    body: "S’eliminaran d’aquest ordinador i de tots els de la gestoria, i el client ja no els veurà. En aquest ordinador quedaran a la Paperera.",
    confirm: "Elimina",
    doneOne: "Fitxer eliminat.",
    doneMany: "{n} fitxers eliminats.",
  },
  selection: {
    countOne: "1 fitxer seleccionat",
    countMany: "{n} fitxers seleccionats",
    move: "Mou a…",
    delete: "Elimina",
    clear: "Treu la selecció",
  },
  move: {
    title: "On els vols moure?",
    titleOne: "On el vols moure?",
    here: "Mou aquí",
    empty: "No hi ha cap carpeta aquí dins.",
    sameFolder: "Ja són en aquesta carpeta.",
    otherClient: "Passaran a ser de {client}: rebrà l’avís d’aquests documents.",
    doneOne: "Fitxer mogut.",
    doneMany: "{n} fitxers moguts.",
    failed: "No s’han pogut moure. No s’ha canviat res.",
  },} as const);

export type Texts = typeof texts;

function deepFreeze<T extends object>(value: T): T {
  for (const inner of Object.values(value)) {
    if (inner && typeof inner === "object") deepFreeze(inner as object);
  }
  return Object.freeze(value);
}

const hasOwn = (object: object, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export type FillValues = Readonly<Record<string, string | number>>;

/**
 * Puts values into the `{name}` placeholders of a text. Names missing from the
 * map stay as they are, braces included, so a counted text can be filled in two
 * steps. Inserted values are never scanned again. Only the map's own keys count:
 * a placeholder such as `{constructor}` must not pick up inherited members.
 */
export function fillText(text: string, values: FillValues): string {
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!hasOwn(values, name)) return whole;
    return String(values[name]);
  });
}

const countFormat = once(() => new Intl.NumberFormat("ca"));

/** Chooses the one-form for exactly 1 and the many-form otherwise, and fills `{n}` with the count in Catalan digit grouping. */
export function pluralText(count: number, one: string, many: string): string {
  return fillText(count === 1 ? one : many, { n: countFormat().format(count) });
}

/** The text for a batch that was not sent, by the web API's reason code; unknown or missing codes take `other`. */
export function notSentText(reason: unknown): string {
  const table = texts.notify.notSent;
  if (typeof reason === "string" && hasOwn(table, reason)) {
    return table[reason as keyof typeof table];
  }
  return table.other;
}
