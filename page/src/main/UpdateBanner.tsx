import { callHost } from "../bridge/host";
import { Button } from "../ui/Button";
import { texts } from "../ui/texts";

/**
 * A new version is ready. "Reinicia ara" asks the host to install it; when there
 * is nothing to install, or the call fails, nothing changes and the banner stays.
 */
export function UpdateBanner() {
  return (
    <div className="flex shrink-0 items-center gap-3 border-b border-line bg-tone-info-bg px-5 py-2 text-[12px] text-tone-info-fg" data-update-banner="">
      <p className="min-w-0 flex-1">
        <span className="font-semibold">{texts.update.ready}</span>. {texts.update.readyHint}
      </p>
      <Button variant="secondary" size="sm" onClick={() => void callHost("update_now").catch(() => undefined)}>
        {texts.update.restart}
      </Button>
    </div>
  );
}
