export { check_row_click } from '@/shared/check_row';
