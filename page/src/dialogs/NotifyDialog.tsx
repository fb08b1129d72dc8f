import { useEffect, useRef, useState } from "react";
import { notifyClient, previewNotification, SessionExpiredError, type Recipient } from "../api/client";
import { setUiBusy } from "../bridge/host";
import { Button, fillText, Modal, Spinner, texts } from "../ui";
import { notifyErrorText, notifySentText } from "./notifyText";

export interface NotifyTarget {
  workspaceId: string;
  fileId: string;
  fileName: string;
}

export interface NotifyDialogProps {
  target: NotifyTarget | null | undefined;
  onClose: () => void;
  onDone: (text: string) => void;
  onSessionExpired: () => void;
}

interface Preview {
  /** The target the answer belongs to; a preview of another target is not shown. */
  target: NotifyTarget;
  recipients?: Recipient[];
  failure?: string;
}

/** Asks who would receive the notice about one file, then sends it at the user's word. */
export function NotifyDialog({ target, onClose, onDone, onSessionExpired }: NotifyDialogProps) {
  const [preview, setPreview] = useState<Preview | null>(null);
  const [sending, setSending] = useState(false);
  const sendingRef = useRef(false);
  const latest = useRef({ onSessionExpired });
  useEffect(() => {
    latest.current = { onSessionExpired };
  });

  useEffect(() => {
    if (!target) return;
    let current = true;
    previewNotification(target.workspaceId, [target.fileId]).then(
      (recipients) => {
        if (current) setPreview({ target, recipients });
      },
      (failure: unknown) => {
        if (!current) return;
        if (failure instanceof SessionExpiredError) latest.current.onSessionExpired();
        else setPreview({ target, failure: notifyErrorText(failure) });
      },
    );
    return () => {
      current = false;
    };
  }, [target]);

  // What belongs to an earlier target is never shown under this one.
  const shown = preview && preview.target === target ? preview : null;
  const recipients = shown?.recipients;
  const failure = shown?.failure ?? "";
  const noRecipients = recipients !== undefined && recipients.length === 0;

  const send = async () => {
    if (!target || sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    void setUiBusy(true).catch(() => undefined);
    let outcome: string | null;
    try {
      outcome = notifySentText((await notifyClient(target.workspaceId, [target.fileId])).length);
    } catch (failure) {
      outcome = failure instanceof SessionExpiredError ? null : notifyErrorText(failure);
      if (outcome === null) onSessionExpired();
    } finally {
      sendingRef.current = false;
      setSending(false);
      void setUiBusy(false).catch(() => undefined);
    }
    if (outcome !== null) onDone(outcome);
  };

  return (
    <Modal
      open={!!target}
      onClose={onClose}
      title={texts.notify.title}
      dismissDisabled={sending}
      footer={
        <>
          <Button variant="secondary" onClick={onClose} disabled={sending}>
            {texts.common.cancel}
          </Button>
          <Button
            variant="primary"
            loading={sending}
            disabled={!recipients || noRecipients || failure !== ""}
            onClick={() => void send()}
          >
            {texts.notify.send}
          </Button>
        </>
      }
    >
      <p className="text-[13px] leading-relaxed text-body">{fillText(texts.notify.body, { name: target?.fileName ?? "" })}</p>
      {!recipients && failure === "" ? (
        <p className="mt-3 flex items-center gap-2 text-[13px] text-muted">
          <Spinner />
          {texts.notify.loading}
        </p>
      ) : null}
      {recipients && recipients.length > 0 ? (
        <ul className="mt-3 divide-y divide-line rounded-md border border-line" aria-label={texts.notify.title}>
          {recipients.map((person, i) => (
            <li key={`${i}:${person.email}`} className="px-3 py-2">
              <p className="truncate text-[13px] text-ink">{person.name}</p>
              <p className="truncate text-[12px] text-muted">{person.email}</p>
            </li>
          ))}
        </ul>
      ) : null}
      {noRecipients || failure !== "" ? (
        <p role="alert" className="mt-3 text-[13px] text-tone-danger-fg">
          {failure || texts.notify.noRecipients}
        </p>
      ) : null}
    </Modal>
  );
}
