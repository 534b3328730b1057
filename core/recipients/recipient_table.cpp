// placeholder: filled in by its layer's implementation
