import { describe, expect, it } from "vitest";
import { fillText, notSentText, pluralText, texts } from "../../src/ui/texts";

const read = (key: string): unknown =>
  key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], texts);

describe("dictionary", () => {
  // The texts whose wording other parts of the program and the host rely on, written out here by hand.
  it.each([
    ["appName", "Korvanel Sync"],
    ["login.subtitle", "Entra amb el teu compte de Korvanel"],
    ["setup.doneButton", "Obre Korvanel Sync"],
    ["status.quitConfirmTitle", "Vols sortir de Korvanel Sync?"],
    ["settings.deviceNameHelp", "Amb aquest nom apareix el teu ordinador a Korvanel."],
    ["settings.logoutConfirmBody", "Hauràs de tornar a entrar amb el teu compte de Korvanel."],
    ["sync.problemsOne", "1 fitxer amb problemes"],
    ["sync.problemsMany", "{n} fitxers amb problemes"],
    ["sync.remainingOne", "Falta 1 fitxer"],
    ["sync.remainingMany", "Falten {n} fitxers"],
    ["sync.checkedAgo", "Comprovat fa {n} min"],
    ["notify.body", "S’enviarà un correu sobre «{name}» a:"],
    ["notify.sentOne", "Avís enviat a 1 persona."],
    ["notify.sentMany", "Avís enviat a {n} persones."],
    ["notify.sendNowBodyOne", "El client rebrà ara el correu amb el fitxer nou, sense esperar."],
    ["notify.sendNowBodyMany", "El client rebrà ara el correu amb els {n} fitxers nous, sense esperar."],
    ["folder.dropHere", "Deixa anar per copiar-ho a «{name}»"],
    ["folder.copiedOne", "1 fitxer copiat a «{name}»."],
    ["folder.copiedMany", "{n} fitxers copiats a «{name}»."],
    ["folder.itemsOne", "1 element"],
    ["folder.items", "{n} elements"],
    ["waiting.at", "cap a les {time}"],
    ["waiting.atDay", "el {date} cap a les {time}"],
    ["waiting.titleClient", "Per enviar a {client}"],
    ["waiting.leaves", "S’enviarà {when}"],
    ["waiting.inClock", "d’aquí a {time}"],
    ["waiting.paused", "En pausa. Sortirà en prémer «Envia ara», o {when}."],
    ["delete.titleOne", "Vols eliminar «{name}»?"],
    ["delete.titleMany", "Vols eliminar {n} fitxers?"],
    ["delete.doneOne", "Fitxer eliminat."],
    ["delete.doneMany", "{n} fitxers eliminats."],
    ["selection.countOne", "1 fitxer seleccionat"],
    ["selection.countMany", "{n} fitxers seleccionats"],
    ["move.titleOne", "On el vols moure?"],
    ["move.title", "On els vols moure?"],
    ["move.otherClient", "Passaran a ser de {client}: rebrà l’avís d’aquests documents."],
    ["move.doneOne", "Fitxer mogut."],
    ["move.doneMany", "{n} fitxers moguts."],
    ["notify.notSent.no_members", "No s’ha enviat: el client no té ningú a qui avisar."],
    ["notify.notSent.notifications_disabled", "No s’ha enviat: els avisos als clients estan desactivats."],
    ["notify.notSent.all_invalid_emails", "No s’ha enviat: cap adreça de correu del client és vàlida."],
    ["notify.notSent.send_failed", "No s’ha pogut enviar el correu. Torna-ho a provar amb «Avisa el client»."],
    ["notify.notSent.all_deleted", "No s’ha enviat: els fitxers ja no hi són."],
    ["notify.notSent.other", "No s’ha enviat el correu."],
    ["common.error", "No s'ha pogut completar l'operació. Torna-ho a provar."],
    ["common.loading", "Carregant…"],
    ["common.cancel", "Cancel·la"],
    ["sync.starting", "Iniciant…"],
    ["setup.pickFolderButton", "Tria la carpeta…"],
    ["selection.move", "Mou a…"],
    ["update.readyHint", "S’instal·larà quan tanquis la finestra."],
  ])("%s", (key, text) => {
    expect(read(key)).toBe(text);
  });

  it("has its sections and keys in order", () => {
    expect(Object.keys(texts)).toEqual([
      "appName", "common", "login", "setup", "status", "settings", "nav", "sync", "recents",
      "file", "update", "notify", "folder", "waiting", "delete", "selection", "move",
    ]);
    expect(Object.keys(texts.common)).toEqual(["loading", "cancel", "back", "next", "retry", "save", "error"]);
    expect(Object.keys(texts.notify.notSent)).toEqual([
      "no_members", "notifications_disabled", "all_invalid_emails", "send_failed", "all_deleted", "other",
    ]);
    expect(Object.keys(texts.folder)).toEqual([
      "empty", "emptyHint", "dropHere", "copiedOne", "copiedMany", "loadError", "items", "itemsOne", "syncPaused",
    ]);
  });

  const all: Array<[string, string]> = [];
  const walk = (node: object, prefix: string) => {
    for (const [key, value] of Object.entries(node)) {
      if (typeof value === "string") all.push([prefix + key, value]);
      else walk(value as object, `${prefix}${key}.`);
    }
  };
  walk(texts, "");

  it("keeps the writing conventions in every text", () => {
    expect(all.length).toBe(189);
    for (const [key, value] of all) {
      expect(value, key).toBe(value.normalize("NFC"));
      expect(value, key).not.toMatch(/\.\.\./);
      expect(value.trim(), key).toBe(value);
      expect(value.length, key).toBeGreaterThan(0);
      if (key !== "common.error") expect(value, key).not.toContain("'");
      expect(value.split("«").length, key).toBe(value.split("»").length);
    }
  });

  it("cannot be changed at run time", () => {
    expect(() => {
      (texts.common as { loading: string }).loading = "x";
    }).toThrow();
  });
});

describe("fillText", () => {
  it.each([
    ["{n} fitxers copiats a «{name}».", { name: "Bosch SL" }, "{n} fitxers copiats a «Bosch SL»."],
    ["Per enviar a {client}", {}, "Per enviar a {client}"],
    ["Sense marcadors", { n: 3 }, "Sense marcadors"],
    ["{n} fitxers", { n: 12345 }, "12345 fitxers"],
    ["{ n } i {} i {a-b} i {x", { n: 1 }, "{ n } i {} i {a-b} i {x"],
    ["{name}{name}", { name: "{name}" }, "{name}{name}"],
    ["{when} o {time}", { when: "{time}", time: "10:00" }, "{time} o 10:00"],
    ["{constructor} {toString} {__proto__}", {}, "{constructor} {toString} {__proto__}"],
    ["{a_1}", { a_1: "ok" }, "ok"],
  ])("%s with %o", (text, values, expected) => {
    expect(fillText(text, values)).toBe(expected);
  });
});

describe("pluralText", () => {
  it.each([
    [0, "0 fitxers seleccionats"],
    [1, "1 fitxer seleccionat"],
    [2, "2 fitxers seleccionats"],
    [12345, `${new Intl.NumberFormat("ca").format(12345)} fitxers seleccionats`],
  ])("%i", (count, expected) => {
    expect(pluralText(count, texts.selection.countOne, texts.selection.countMany)).toBe(expected);
  });

  it("uses the locale's grouping, unlike fillText", () => {
    expect(pluralText(12345, "1", "{n}")).toBe("12.345");
    expect(fillText(texts.delete.titleMany, { n: 12345 })).toBe("Vols eliminar 12345 fitxers?");
  });

  it("fills a counted text with a name in two steps", () => {
    const one = fillText(texts.folder.copiedOne, { name: "Ferrer" });
    const many = fillText(texts.folder.copiedMany, { name: "Ferrer" });
    expect(pluralText(3, one, many)).toBe("3 fitxers copiats a «Ferrer».");
    expect(pluralText(1, one, many)).toBe("1 fitxer copiat a «Ferrer».");
  });
});

describe("notSentText", () => {
  it.each([
    ["no_members", texts.notify.notSent.no_members],
    ["send_failed", texts.notify.notSent.send_failed],
    [undefined, "No s’ha enviat el correu."],
    ["quota_exceeded", "No s’ha enviat el correu."],
    ["constructor", "No s’ha enviat el correu."],
    ["__proto__", "No s’ha enviat el correu."],
    ["hasOwnProperty", "No s’ha enviat el correu."],
    [42, "No s’ha enviat el correu."],
  ])("%s", (reason, expected) => {
    expect(notSentText(reason)).toBe(expected);
  });
});
