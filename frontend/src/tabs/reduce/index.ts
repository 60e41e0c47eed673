export { ReduceTab } from './ReduceTab';
