import { ClockIcon, Cog6ToothIcon, FolderIcon, MagnifyingGlassIcon } from "@heroicons/react/20/solid";
import { useMemo, useState } from "react";
import type { Watched } from "../bridge/hooks";
import type { Entry, Overview } from "../bridge/records";
import type { View } from "../bridge/storage";
import { dragRegion } from "../host/dragRegion";
import { LogoMark } from "../onboarding/LogoMark";
import { texts } from "../ui/texts";
import { ClientSyncIcon } from "./ClientSyncIcon";
import { NavItem } from "./NavItem";
import { activeClientPath, clientCollator, clientList } from "./sidebarModel";
import { StatusFooter } from "./StatusFooter";

export interface SidebarProps {
  view: View;
  onNavigate: (view: View) => void;
  overview: Overview | null;
  /** The latest overview's `checkedAt`, which only the status footer reads. */
  checkedAt: Watched<number>;
  /** The root listing of the synced folder; undefined until the first answer. */
  clients: readonly Entry[] | undefined;
}

const iconClass = "size-4";

/** The navigation column: brand, Activity, the client folders with their filter, Settings, and the status footer. */
export function Sidebar({ view, onNavigate, overview, checkedAt, clients }: SidebarProps) {
  const [filterText, setFilterText] = useState("");
  const [collator] = useState(clientCollator);
  const { entries, notice } = useMemo(() => clientList(clients, filterText, collator), [clients, filterText, collator]);
  const activeClient = activeClientPath(view);

  return (
    <nav aria-label={texts.appName} className="sidebar-surface flex h-full min-h-0 flex-col border-r border-line">
      <div className="sidebar-top-strip w-full shrink-0" {...dragRegion} />
      <div className="flex items-center gap-2 px-4 pb-4" {...dragRegion}>
        <LogoMark className="size-[18px] shrink-0 text-brand" />
        <span className="truncate text-[13px] font-semibold text-ink">{texts.appName}</span>
      </div>
      <div className="px-2.5">
        <NavItem
          active={view.kind === "recents"}
          icon={<ClockIcon className={iconClass} />}
          label={texts.nav.recents}
          onClick={() => onNavigate({ kind: "recents" })}
        />
      </div>
      <h2 className="px-5 pt-5 pb-1.5 text-[11px] font-semibold text-muted">{texts.nav.clients}</h2>
      <div className="px-2.5 pb-1.5">
        <div className="relative">
          <MagnifyingGlassIcon
            aria-hidden="true"
            className="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-faint"
          />
          <input
            type="search"
            value={filterText}
            onChange={(event) => setFilterText(event.target.value)}
            placeholder={texts.nav.filterClients}
            aria-label={texts.nav.filterClients}
            className="h-7 w-full rounded-md border border-line bg-raised/70 pr-2 pl-7 text-[12px] text-ink outline-none placeholder:text-faint focus:border-accent focus-visible:outline-none"
          />
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2.5 pb-2" data-client-list="">
        {notice ? <p className="px-2.5 py-1 text-[12px] text-muted">{notice}</p> : null}
        <ul className="flex flex-col gap-px">
          {entries.map((entry) => (
            <li key={entry.path}>
              <NavItem
                active={entry.path === activeClient}
                icon={<FolderIcon className={iconClass} />}
                label={entry.name}
                trailing={<ClientSyncIcon entry={entry} />}
                onClick={() => onNavigate({ kind: "folder", path: entry.path })}
              />
            </li>
          ))}
        </ul>
      </div>
      <div className="px-2.5 pb-2">
        <NavItem
          active={view.kind === "settings"}
          icon={<Cog6ToothIcon className={iconClass} />}
          label={texts.nav.settings}
          onClick={() => onNavigate({ kind: "settings" })}
        />
      </div>
      <StatusFooter overview={overview} checkedAt={checkedAt} />
    </nav>
  );
}
