import '@/styles/base.css';
import { mount_preview_page } from './PreviewPage';

mount_preview_page(document.getElementById('root')!);
