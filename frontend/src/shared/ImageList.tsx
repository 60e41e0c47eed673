import { useEffect, useRef, useState } from 'react';
import { onDragDrop } from '@/shell';
import { ending } from '@/shell/ending';
import { PictureIcon } from './icons';
import { has_drop_extension } from './paths';
import type { ImageInfo } from './types';

export interface ImageListProps {
  images: ImageInfo[];
  selectedIndex: number;
  active: boolean;
  onSelect: (index: number) => void;
  onDropFiles: (paths: string[]) => void;
  masterIndex?: number;
}

export function ImageList({
  images,
  selectedIndex,
  active,
  onSelect,
  onDropFiles,
  masterIndex,
}: ImageListProps) {
  const [dragOver, setDragOver] = useState(false);
  // The drop handler uses the values of the moment of the event, not of the subscription.
  const latest = useRef({ active, onDropFiles });
  useEffect(() => {
    latest.current = { active, onDropFiles };
  });

  useEffect(() => {
    const unlisten = ending(
      onDragDrop((e) => {
        switch (e.type) {
          case 'enter':
          case 'over':
            setDragOver(true);
            break;
          case 'leave':
            setDragOver(false);
            break;
          case 'drop': {
            setDragOver(false);
            const kept = e.paths.filter(has_drop_extension);
            const { active: isActive, onDropFiles: drop } = latest.current;
            if (kept.length > 0 && isActive) drop(kept);
            break;
          }
        }
      }),
    );
    return unlisten;
  }, []);

  return (
    <div className={dragOver ? 'image-list drag-over' : 'image-list'}>
      {images.length === 0 ? (
        <div className="image-list__empty">
          <PictureIcon size={28} strokeWidth={1.5} />
          <span>Drop images here</span>
        </div>
      ) : (
        images.map((img, i) => (
          <div
            key={img.path}
            className={
              i === selectedIndex ? 'image-list__item image-list__item--active' : 'image-list__item'
            }
            onClick={() => onSelect(i)}
          >
            {`${img.name} [${img.width}x${img.height}]`}
            {i === masterIndex && <span className="image-list__master-badge">MASTER</span>}
          </div>
        ))
      )}
    </div>
  );
}
