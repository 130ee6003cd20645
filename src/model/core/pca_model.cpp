// pca_model
