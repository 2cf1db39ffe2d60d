// vexor: share a local web application through a public URL.
int main() { return 0; }
