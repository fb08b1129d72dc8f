/*
 * Files dropped on the window from outside. The host keeps such drags away from
 * the web view and sends their paths as events; the page copies them into the
 * folder shown. Anything that still reaches the web view as a drop (a link or a
 * text dragged from another program) must never make it leave the page.
 */
import { useEffect, useLayoutEffect, useRef } from "react";
import { hostFailureText, importFiles } from "../bridge/host";
import { DRAG_ENTER_EVENT, DRAG_LEAVE_EVENT, DRAG_OVER_EVENT, dropPaths, FILE_DROP_EVENT } from "../host/shell";
import { listenHost } from "../bridge/host";
import { fillText, pluralText, texts } from "../ui/texts";

/** Refuses every drop on the document, whatever view is shown, so that a drop never navigates. */
export function installDropGuard(target: Window = window): () => void {
  const refuse = (event: DragEvent) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  };
  target.addEventListener("dragover", refuse);
  target.addEventListener("drop", refuse);
  return () => {
    target.removeEventListener("dragover", refuse);
    target.removeEventListener("drop", refuse);
  };
}

/** The message after an import: the copies counted, the folder named. */
export function copiedText(count: number, folderName: string): string {
  return pluralText(
    count,
    fillText(texts.folder.copiedOne, { name: folderName }),
    fillText(texts.folder.copiedMany, { name: folderName }),
  );
}

export interface FileDropOptions {
  into: string;
  folderName: string;
  onDragOver: (over: boolean) => void;
  onMessage: (text: string) => void;
  onImported: () => unknown;
}

/** Follows the host's drag events while mounted; a drop imports into `into`. */
export function useFileDrops(options: FileDropOptions): void {
  const latest = useRef(options);
  useLayoutEffect(() => {
    latest.current = options;
  });
  const into = options.into;
  useEffect(() => {
    let ended = false;
    const stops: (() => void)[] = [];
    const on = (event: string, handler: (payload: { payload: unknown; event: string }) => void) =>
      void listenHost(event, (received) => {
        if (!ended) handler(received);
      }).then((stop) => {
        if (ended) stop();
        else stops.push(stop);
      });
    on(DRAG_ENTER_EVENT, () => latest.current.onDragOver(true));
    on(DRAG_OVER_EVENT, () => latest.current.onDragOver(true));
    on(DRAG_LEAVE_EVENT, () => latest.current.onDragOver(false));
    on(FILE_DROP_EVENT, (event) => {
      const { onDragOver, onMessage, onImported, folderName } = latest.current;
      onDragOver(false);
      const sources = dropPaths(event);
      if (sources.length === 0) return;
      importFiles(into, sources).then(
        (names) => {
          onMessage(copiedText(names.length, folderName));
          void onImported();
        },
        (failure: unknown) => onMessage(hostFailureText(failure)),
      );
    });
    return () => {
      ended = true;
      for (const stop of stops) stop();
    };
  }, [into]);
}
