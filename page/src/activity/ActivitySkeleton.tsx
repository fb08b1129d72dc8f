const ROWS = 8;

/** The shape of a loading list: a day heading and eight rows of placeholder bars. */
export function ActivitySkeleton() {
  return (
    <div aria-hidden="true" data-activity-skeleton="" className="px-3 pt-4">
      <div className="mb-3 h-3 w-16 rounded-sm bg-hover" />
      <div className="flex flex-col gap-3">
        {Array.from({ length: ROWS }, (_, i) => (
          <div key={i} className="flex h-[46px] items-center gap-3">
            <div className="size-[18px] shrink-0 rounded-sm bg-hover" />
            <div className="flex min-w-0 flex-1 flex-col gap-1.5">
              <div className="h-3 rounded-sm bg-hover" style={{ width: `${40 + ((i * 17) % 35)}%` }} />
              <div className="h-2.5 w-1/4 rounded-sm bg-hover" />
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
