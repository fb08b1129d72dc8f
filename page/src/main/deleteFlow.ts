import { fillText, pluralText, texts } from "../ui/texts";

/** The confirmation's title: the file's own name for one path, else the count in plain digits. */
export function deleteTitle(paths: readonly string[]): string {
  if (paths.length === 1) {
    const path = paths[0];
    return fillText(texts.delete.titleOne, { name: path.slice(path.lastIndexOf("/") + 1) });
  }
  return fillText(texts.delete.titleMany, { n: String(paths.length) });
}

/** The message after a delete, from the number of files that went to the trash. */
export function deleteDoneText(count: number): string {
  return pluralText(count, texts.delete.doneOne, texts.delete.doneMany);
}
